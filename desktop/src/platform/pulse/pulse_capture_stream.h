#pragma once

// A recording stream on one PulseAudio source, delivering planar float buffers to its audio
// handlers on the connection's loop thread.

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture_service.h"
#include "platform/pulse/pulse_connection.h"

namespace fernwick::platform::pulse {

class PulseCaptureStream : public CaptureStream {
public:
  PulseCaptureStream(std::string server, std::string source, StreamConfiguration config);
  ~PulseCaptureStream() override;

  void add_output(std::shared_ptr<StreamOutput> output, StreamOutputType type) override;
  Result<void> start_capture() override;
  Result<void> stop_capture() override;

private:
  static void on_read(pa_stream *stream, size_t bytes, void *self);
  void deliver(const void *data, size_t bytes);
  void release();

  std::string server_;
  std::string source_;
  StreamConfiguration config_;
  std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> outputs_;
  std::unique_ptr<PulseConnection> connection_;
  pa_stream *stream_ = nullptr;
  std::vector<float> interleaved_; // used on the loop thread only
  std::vector<float> planar_;
};

} // namespace fernwick::platform::pulse
