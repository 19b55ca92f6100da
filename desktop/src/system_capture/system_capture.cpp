#include "system_capture/system_capture.h"

#include <system_error>
#include <utility>

#include "platform/capture_service.h"
#include "system_capture/capture_thread.h"

namespace fernwick::system_capture {

SystemCapture::SystemCapture(std::shared_ptr<platform::CaptureService> service)
    : service_(std::move(service)), frames_(std::make_shared<FrameList>()) {}

SystemCapture::~SystemCapture() {
  std::vector<CaptureThread> threads;
  {
    std::lock_guard lock(mutex_);
    running_.reset();
    threads.swap(threads_);
  }
  // Each jthread asks its capture to stop and waits for it as it goes.
}

Result<void> SystemCapture::start(platform::EventSink events) {
  {
    std::lock_guard lock(mutex_);
    if (running_)
      return {}; // running, or failed and not yet stopped
  }
  frames_->clear();

  CaptureThread started{{}, std::make_shared<std::atomic<bool>>(false)};
  try {
    started.thread = std::jthread([events = std::move(events), service = service_, frames = frames_,
                                   done = started.done](std::stop_token stop) {
      run_capture_thread(events, service, std::move(stop), frames);
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error &e) {
    return Unexpected(std::string("cannot start the capture thread: ") + e.what());
  }

  std::lock_guard lock(mutex_);
  // A concurrent start may have stored its own capture meanwhile: that one is stopped, so one
  // capture stays running.
  if (running_)
    running_->request_stop();
  running_ = started.thread.get_stop_source();
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it = threads_.erase(it); // joins the finished thread
    } else {
      ++it;
    }
  }
  threads_.push_back(std::move(started));
  return {};
}

void SystemCapture::stop() {
  std::lock_guard lock(mutex_);
  if (running_)
    running_->request_stop();
  running_.reset();
}

std::vector<std::string> SystemCapture::take_frames() { return frames_->take_all(); }

std::uint64_t SystemCapture::frames_finished() const { return frames_->finished(); }

Result<void> start_system_capture(const platform::EventSink &events, SystemCapture &capture) {
  return capture.start(events);
}

Result<void> stop_system_capture(SystemCapture &capture) {
  capture.stop();
  return {};
}

Result<Json> take_system_frames(SystemCapture &capture) {
  Json frames = Json::array();
  for (auto &frame : capture.take_frames())
    frames.push_back(std::move(frame));
  return frames;
}

} // namespace fernwick::system_capture
