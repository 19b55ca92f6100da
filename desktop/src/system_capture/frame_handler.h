#pragma once

// The two output handlers of a capture stream: audio is mixed down to mono and handed to the
// capture thread; screen images are thrown away.

#include <memory>

#include "platform/capture_service.h"
#include "system_capture/raw_audio.h"

namespace fernwick::system_capture {

class FrameHandler : public platform::StreamOutput {
public:
  explicit FrameHandler(std::shared_ptr<RawAudioBuffer> raw) : raw_(std::move(raw)) {}
  // Runs on the delivery thread: only copies, mixes down and appends; resampling and encoding
  // wait for the capture thread.
  void on_sample_buffer(const platform::SampleBuffer &buffer,
                        platform::StreamOutputType type) override;

private:
  std::shared_ptr<RawAudioBuffer> raw_;
};

class ScreenSink : public platform::StreamOutput {
public:
  void on_sample_buffer(const platform::SampleBuffer &, platform::StreamOutputType) override {}
};

} // namespace fernwick::system_capture
