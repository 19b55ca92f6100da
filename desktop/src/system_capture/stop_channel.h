#pragma once

// A one-shot stop signal from the commands to a capture thread. Sending and dropping the sender
// both tell the thread to end, so a thread whose controller has forgotten it never runs on.

#include <atomic>
#include <memory>
#include <utility>

namespace fernwick::system_capture {

class StopReceiver {
public:
  explicit StopReceiver(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // Looks without waiting.
  bool stop_requested() const { return flag_->load(std::memory_order_acquire); }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class StopSender {
public:
  explicit StopSender(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  StopSender(StopSender &&other) noexcept : flag_(std::move(other.flag_)) {}
  StopSender &operator=(StopSender &&other) noexcept {
    if (this != &other) {
      send();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  StopSender(const StopSender &) = delete;
  StopSender &operator=(const StopSender &) = delete;
  ~StopSender() { send(); }

  void send() {
    if (flag_)
      flag_->store(true, std::memory_order_release);
  }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::pair<StopSender, StopReceiver> make_stop_channel() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {StopSender(flag), StopReceiver(flag)};
}

} // namespace fernwick::system_capture
