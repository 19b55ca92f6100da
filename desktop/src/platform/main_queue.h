#pragma once

// Work handed to the main thread from any thread. The shell's loop drains it; once the loop has
// ended the queue is closed and later posts are refused, so nothing posted during shutdown can
// reach a window or a webview that is already gone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace fernwick::platform {

class MainQueue {
public:
  using Task = std::function<void()>;

  // Called (under the queue's lock) when a task lands in an empty queue, so that the loop
  // schedules a drain. Set before the loop starts.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  // Returns false, dropping the task, once the queue is closed.
  bool post(Task task) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      return false; // the task (and whatever it holds) is destroyed outside the lock
    }
    const bool was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
    if (was_empty && waker_)
      waker_();
    cv_.notify_all();
    return true;
  }

  // Runs every task queued so far, in posting order. Main thread only.
  void drain() {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto &task : batch)
      task();
  }

  // For loops without a toolkit: waits until a task is queued or the queue closes, then drains.
  // Returns false once the queue is closed.
  bool wait_and_drain() {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
      if (closed_)
        return false;
    }
    drain();
    return true;
  }

  // Refuses later posts and drops the tasks not yet run.
  void close() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waker_ = nullptr;
      dropped.swap(tasks_);
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::function<void()> waker_;
  bool closed_ = false;
};

} // namespace fernwick::platform
