#pragma once

// One thread for the bridge's heavy lifting (parsing large argument texts, writing large answers)
// so that the window's thread never does it. Tasks run in the order given; the ones not yet
// started when the worker is destroyed are dropped.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace fernwick::platform::gtk {

class BackgroundWorker {
public:
  using Task = std::function<void()>;

  BackgroundWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~BackgroundWorker() {
    thread_.request_stop();
    thread_.join();
  }
  BackgroundWorker(const BackgroundWorker &) = delete;
  BackgroundWorker &operator=(const BackgroundWorker &) = delete;

  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

private:
  void run(std::stop_token stop) {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return !tasks_.empty(); }))
          return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_;
  std::jthread thread_; // last: starts after, and stops before, everything it uses
};

} // namespace fernwick::platform::gtk
