#pragma once

// The operating system's service that records what the computer plays. It follows the shape of
// a screen-capture service: list what can be captured, build a stream for the first display with
// a configuration, register output handlers, start and stop. On Linux a "display" is the default
// output device, whose monitor is recorded; no screen images are produced there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fernwick::platform {

enum class StreamOutputType { Screen, Audio };

// One buffer as the service delivers it. Audio is 32-bit little-endian float, one plane per
// channel: channel c's value for sample i is float number c * num_samples + i.
struct SampleBuffer {
  std::size_t num_samples = 0;        // samples per channel
  std::span<const std::uint8_t> data; // empty when the buffer carries no data block
};

// An output handler registered with a stream. Called on the service's delivery thread, which
// must not be held up: copy what is needed and return.
class StreamOutput {
public:
  virtual ~StreamOutput() = default;
  virtual void on_sample_buffer(const SampleBuffer &buffer, StreamOutputType type) = 0;
};

struct Display {
  std::string id;
  std::string name;
};

// What may be captured.
struct ShareableContent {
  std::vector<Display> displays;
};

struct StreamConfiguration {
  int width = 2;
  int height = 2;
  bool captures_audio = true;
  int sample_rate = 48000;
  int channel_count = 2;
};

class CaptureStream {
public:
  // Releasing a stream stops it; no handler is called after the destructor has returned.
  virtual ~CaptureStream() = default;
  // Register handlers before start_capture.
  virtual void add_output(std::shared_ptr<StreamOutput> output, StreamOutputType type) = 0;
  // The service's description of the failure when capture does not run.
  virtual Result<void> start_capture() = 0;
  virtual Result<void> stop_capture() = 0;
};

class CaptureService {
public:
  virtual ~CaptureService() = default;
  // Blocks until the service has answered. The error is the service's description when the
  // content cannot be listed (on macOS: the screen-recording permission is missing; on Linux:
  // no sound server).
  virtual Result<ShareableContent> shareable_content() = 0;
  virtual std::unique_ptr<CaptureStream> create_stream(const Display &display,
                                                       const StreamConfiguration &config) = 0;
};

// The service this platform uses.
std::shared_ptr<CaptureService> make_default_capture_service();

} // namespace fernwick::platform
