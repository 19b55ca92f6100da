#pragma once

#include <memory>

namespace fernwick::platform {

// The operating system's service that records what the computer plays.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
};

// The service this platform uses.
std::shared_ptr<CaptureService> make_default_capture_service();

}  // namespace fernwick::platform
