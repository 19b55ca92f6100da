#pragma once

// The playback path on the audio thread: one output stream per role, reused while plays name
// the same device, each with its own sample queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/log_sink.h"
#include "audio/messages.h"
#include "audio/sample_queue.h"
#include "audio/shared_state.h"
#include "platform/audio_host.h"

namespace fernwick::audio {

struct OutputStream {
  // The device text the opening play asked for; empty for the default device.
  std::optional<std::string> device;
  std::shared_ptr<SampleQueue> queue;
  std::unique_ptr<platform::AudioStream> stream;
  std::uint32_t sample_rate = 0;
};

using Outputs = std::map<OutputRole, OutputStream>;

// A play whose samples, after resampling to the stream's rate, would be more than this is
// dropped with a log line: a tiny rate in the file would otherwise multiply its length without
// bound (about 46 minutes at 48 kHz).
inline constexpr std::size_t kMaxPlaySamples = std::size_t{1} << 27;

// The speak stream's hold on the echo guard, kept by its render callback.
struct SpeakGuard {
  std::shared_ptr<std::atomic<bool>> raised;
  std::shared_ptr<std::atomic<std::int64_t>> until;
  std::uint32_t sample_rate = 0;
  // When the last sample taken from the queue will have been heard (steady_now_ns); touched by
  // the render callback only.
  std::int64_t last_heard = 0;
};

// Fills one block: one queued sample per frame (a short last group counts as a frame), written
// to every channel of the frame, silence once the queue is empty. The block's first frame is
// heard `delay` after `now` (steady_now_ns). With a guard (speak role), lowers it once the queue
// is empty and everything taken from it has been heard, after storing that moment in `until`;
// both under the queue's lock, so a play queued meanwhile keeps the guard up.
void render_block(SampleQueue &queue, const platform::OutputBlock &block, std::uint16_t channels,
                  SpeakGuard *guard, std::chrono::nanoseconds delay, std::int64_t now);

// Play on the audio thread: opens or reuses the role's stream, resamples and queues the samples
// and raises the guard when asked.
void handle_play(platform::AudioHost &host, const Shared &shared, Outputs &outputs, Play play,
                 const LogSink &log);

} // namespace fernwick::audio
