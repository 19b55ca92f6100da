#pragma once

// The body of one capture thread: opens the stream, reports through the page events and turns
// delivered audio into frames every 100 ms until told to stop.

#include <memory>

#include "system_capture/frame_list.h"
#include "system_capture/stop_channel.h"

namespace fernwick {
class AppHandle;
}
namespace fernwick::platform {
class CaptureService;
}

namespace fernwick::system_capture {

inline constexpr const char *kStartedEvent = "tessra:system-started";
inline constexpr const char *kErrorEvent = "tessra:system-error";

void run_capture_thread(AppHandle &app, std::shared_ptr<platform::CaptureService> service,
                        StopReceiver stop, std::shared_ptr<FrameList> frames);

} // namespace fernwick::system_capture
