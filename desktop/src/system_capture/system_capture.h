#pragma once

#include <memory>

#include "shell/command_result.h"

namespace fernwick {
class AppHandle;
}
namespace fernwick::platform {
class CaptureService;
}

namespace fernwick::system_capture {

// Capture controller of the computer's own audio output.
class SystemCapture {
 public:
  explicit SystemCapture(std::shared_ptr<platform::CaptureService> service);
  ~SystemCapture();
};

CommandResult start_system_capture(AppHandle& app, SystemCapture& capture);
CommandResult stop_system_capture(SystemCapture& capture);
CommandResult take_system_frames(SystemCapture& capture);

}  // namespace fernwick::system_capture
