// Placeholder until system capture lands.
#include "platform/capture_service.h"
#include "system_capture/system_capture.h"

namespace fernwick::system_capture {
SystemCapture::SystemCapture(std::shared_ptr<platform::CaptureService>) {}
SystemCapture::~SystemCapture() = default;
CommandResult start_system_capture(AppHandle&, SystemCapture&) {
  return CommandResult::error("system capture not built yet");
}
CommandResult stop_system_capture(SystemCapture&) { return CommandResult::ok(); }
CommandResult take_system_frames(SystemCapture&) { return CommandResult::ok(Json::array()); }
}  // namespace fernwick::system_capture

namespace fernwick::platform {
std::shared_ptr<CaptureService> make_default_capture_service() { return nullptr; }
}  // namespace fernwick::platform
