#pragma once

// Capture of the computer's own audio output for the page: one capture thread at a time turns
// the service's audio into 250 ms frames of 16 kHz mono 16-bit PCM and keeps the newest 200
// for the page to collect.
//
// Locks: the controller's lock (commands only), the frame-list lock (capture thread and
// commands) and the raw-audio lock (delivery thread and capture thread). No code path holds two
// of them at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_sink.h"
#include "platform/page_call.h"
#include "platform/result.h"
#include "system_capture/frame_list.h"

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

  // Starts a capture thread unless one has been started since the last stop. Success means the
  // thread runs, not that capture works: failures arrive as the event "tessra:system-error"
  // through `events`, which must stay callable until this controller is gone.
  Result<void> start(platform::EventSink events);
  // Tells the capture thread to end at its next pass (within about 100 ms); does not wait.
  void stop();
  // All frames not yet taken, oldest first.
  std::vector<std::string> take_frames();
  // Frames finished since construction, including those dropped for the 200-frame bound.
  std::uint64_t frames_finished() const;

private:
  struct CaptureThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<platform::CaptureService> service_;
  std::shared_ptr<FrameList> frames_;
  std::mutex mutex_;
  // The running capture's stop source, from a successful start until the next stop.
  std::optional<std::stop_source> running_;
  std::vector<CaptureThread> threads_; // guarded by mutex_; finished ones are joined
};

// The three commands of the page.
Result<void> start_system_capture(const platform::EventSink &events, SystemCapture &capture);
Result<void> stop_system_capture(SystemCapture &capture);
// A JSON array of the frames' base64 texts, oldest first.
Result<Json> take_system_frames(SystemCapture &capture);

} // namespace fernwick::system_capture
