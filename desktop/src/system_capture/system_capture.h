#pragma once

// Capture of the computer's own audio output for the page: one capture thread at a time turns
// the service's audio into 250 ms frames of 16 kHz mono 16-bit PCM and keeps the newest 200
// for the page to collect.
//
// Locks: the stop-sender lock (commands only), the frame-list lock (capture thread and
// commands) and the raw-audio lock (delivery thread and capture thread). No code path holds two
// of them at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/command_result.h"
#include "system_capture/frame_list.h"
#include "system_capture/stop_channel.h"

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
  // Stops a running capture and waits for every capture thread it started.
  ~SystemCapture();
  SystemCapture(const SystemCapture &) = delete;
  SystemCapture &operator=(const SystemCapture &) = delete;

  // Starts a capture thread unless one has been started since the last stop; nullopt on
  // success, which means the thread runs, not that capture works: failures arrive as the event
  // "tessra:system-error". `app` must outlive this controller.
  std::optional<std::string> start(AppHandle &app);
  // Tells the capture thread to end at its next pass (within about 100 ms); does not wait.
  void stop();
  // All frames not yet taken, oldest first.
  std::vector<std::string> take_frames();
  // Frames finished since construction, including those dropped for the 200-frame bound.
  std::uint64_t frames_finished() const;

private:
  struct CaptureThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<platform::CaptureService> service_;
  std::shared_ptr<FrameList> frames_;
  std::mutex sender_mutex_;
  std::optional<StopSender> sender_;   // present from a successful start until the next stop
  std::vector<CaptureThread> threads_; // guarded by sender_mutex_; finished ones are joined
};

CommandResult start_system_capture(AppHandle &app, SystemCapture &capture);
CommandResult stop_system_capture(SystemCapture &capture);
CommandResult take_system_frames(SystemCapture &capture);

} // namespace fernwick::system_capture
