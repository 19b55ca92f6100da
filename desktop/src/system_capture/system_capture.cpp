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
    std::lock_guard lock(sender_mutex_);
    sender_.reset(); // dropping the sender stops the thread
    threads.swap(threads_);
  }
  for (auto &t : threads)
    t.thread.join();
}

std::optional<std::string> SystemCapture::start(AppHandle &app) {
  {
    std::lock_guard lock(sender_mutex_);
    if (sender_)
      return std::nullopt; // running, or failed and not yet stopped
  }
  frames_->clear();

  auto [sender, receiver] = make_stop_channel();
  CaptureThread started{{}, std::make_shared<std::atomic<bool>>(false)};
  try {
    started.thread = std::thread([&app, service = service_, receiver = std::move(receiver),
                                  frames = frames_, done = started.done]() mutable {
      run_capture_thread(app, std::move(service), std::move(receiver), std::move(frames));
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error &e) {
    return std::string("cannot start the capture thread: ") + e.what();
  }

  std::lock_guard lock(sender_mutex_);
  // A concurrent start may have stored its own sender meanwhile: the replaced one stops its
  // thread, so one capture stays running.
  sender_.reset();
  sender_.emplace(std::move(sender));
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back(std::move(started));
  return std::nullopt;
}

void SystemCapture::stop() {
  std::lock_guard lock(sender_mutex_);
  sender_.reset();
}

std::vector<std::string> SystemCapture::take_frames() { return frames_->take_all(); }

std::uint64_t SystemCapture::frames_finished() const { return frames_->finished(); }

CommandResult start_system_capture(AppHandle &app, SystemCapture &capture) {
  if (auto error = capture.start(app))
    return CommandResult::error(std::move(*error));
  return CommandResult::ok();
}

CommandResult stop_system_capture(SystemCapture &capture) {
  capture.stop();
  return CommandResult::ok();
}

CommandResult take_system_frames(SystemCapture &capture) {
  Json frames = Json::array();
  for (auto &frame : capture.take_frames())
    frames.push_back(std::move(frame));
  return CommandResult::ok(std::move(frames));
}

} // namespace fernwick::system_capture
