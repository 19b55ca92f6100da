#pragma once

// System-audio capture on Linux: the monitor source of the default output device, recorded
// through PulseAudio (or PipeWire's PulseAudio server) as 32-bit float and handed to the
// stream's audio handlers as planar buffers.

#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace fernwick::platform::pulse {

class PulseCaptureService : public CaptureService {
public:
  // `server` as libpulse understands it ("unix:/path/native", ...); empty for the session's own.
  explicit PulseCaptureService(std::string server = {});

  // The one "display" is the default output device; its id is the name of its monitor source.
  // With no sound server the error is libpulse's reason.
  Result<ShareableContent> shareable_content() override;
  std::unique_ptr<CaptureStream> create_stream(const Display &display,
                                               const StreamConfiguration &config) override;

private:
  std::string server_;
};

} // namespace fernwick::platform::pulse
