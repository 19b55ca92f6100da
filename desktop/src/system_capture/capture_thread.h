#pragma once

// The body of one capture thread: opens the stream, reports through the page events and turns
// delivered audio into frames every 100 ms until told to stop.

#include <memory>
#include <stop_token>

#include "platform/event_sink.h"
#include "system_capture/frame_list.h"

namespace fernwick::platform {
class CaptureService;
}

namespace fernwick::system_capture {

inline constexpr const char *kStartedEvent = "tessra:system-started";
inline constexpr const char *kErrorEvent = "tessra:system-error";

void run_capture_thread(const platform::EventSink &events,
                        std::shared_ptr<platform::CaptureService> service, std::stop_token stop,
                        std::shared_ptr<FrameList> frames);

} // namespace fernwick::system_capture
