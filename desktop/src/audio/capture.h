#pragma once

// The microphone path: opening the input stream on StartCapture and mixing every block the
// device delivers into the mono capture buffer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/log_sink.h"
#include "audio/shared_state.h"
#include "platform/audio_host.h"

namespace fernwick::audio {

// Mixes one interleaved block down to mono and appends it to the buffer, unless the guard is
// raised (then the block is dropped without taking the lock). 16-bit samples are converted to
// float first. A short last group is still divided by the full channel count.
void append_mono(CaptureBuffer &buffer, const std::atomic<bool> &guard,
                 const platform::InputBlock &block, std::uint16_t channels);

// Selects the device, reads its default configuration (storing its rate in the shared
// sample_rate) and builds the input stream, not yet started. The error is the text that
// follows "start_capture: " in the log.
Result<std::unique_ptr<platform::AudioStream>> build_input(platform::AudioHost &host,
                                                           const Shared &shared,
                                                           const std::optional<std::string> &device,
                                                           const LogSink &log);

// StartCapture on the audio thread: the old stream goes first, whatever happens next.
void start_capture(platform::AudioHost &host, const Shared &shared,
                   std::unique_ptr<platform::AudioStream> &input,
                   const std::optional<std::string> &device, const LogSink &log);

// StopCapture: releases the stream; the buffer and its rate stay as they are.
void stop_capture(const Shared &shared, std::unique_ptr<platform::AudioStream> &input);

} // namespace fernwick::audio
