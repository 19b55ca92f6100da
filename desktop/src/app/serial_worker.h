#pragma once

// One thread that runs jobs one at a time, in the order they were submitted: the commands whose
// calls must take effect in call order (library file operations, audio commands) run their work
// here instead of on the main thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace fernwick::app {

class SerialWorker {
public:
  SerialWorker() = default;
  // Drops the jobs not yet started and waits for the running one: jobs may use whatever the
  // owner of the worker keeps alive until then.
  ~SerialWorker();
  SerialWorker(const SerialWorker &) = delete;
  SerialWorker &operator=(const SerialWorker &) = delete;

  // Queues the job; the thread starts with the first one. False when the thread cannot be
  // started. A job must not throw; exceptions escaping it end the program.
  bool submit(std::function<void()> job);

private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace fernwick::app
