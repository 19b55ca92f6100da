#pragma once

// An unbounded first-in first-out channel with any number of senders and one receiver. The
// receiver learns when every sender is gone; senders learn when the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fernwick::audio {

namespace detail {
template <class T> struct ChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable handled_changed;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::uint64_t sent = 0;
  std::uint64_t handled = 0;
};
} // namespace detail

template <class T> class Sender {
public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender &other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender &operator=(const Sender &) = delete;
  Sender(Sender &&) = default;
  ~Sender() {
    if (!state_)
      return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->arrived.notify_all();
  }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive)
        return false;
      state_->items.push_back(std::move(value));
      ++state_->sent;
    }
    state_->arrived.notify_one();
    return true;
  }

  // Waits until the receiver has reported every value sent so far as handled, or is gone.
  bool wait_handled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->sent;
    return state_->handled_changed.wait_for(
        lock, timeout, [&] { return state_->handled >= target || !state_->receiver_alive; });
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Receiver {
public:
  enum class Status { Received, TimedOut, Closed };

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver &&) = default;
  Receiver &operator=(Receiver &&) = default;
  Receiver(const Receiver &) = delete;
  ~Receiver() {
    if (!state_)
      return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_->handled_changed.notify_all();
  }

  // Values still queued when the last sender goes are delivered before Closed.
  Status receive_for(std::chrono::milliseconds timeout, std::optional<T> &out) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->arrived.wait_for(
        lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!ready)
      return Status::TimedOut;
    if (state_->items.empty())
      return Status::Closed;
    out.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
    return Status::Received;
  }

  // Reports the last received value as completely handled.
  void mark_handled() {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->handled;
    }
    state_->handled_changed.notify_all();
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace fernwick::audio
