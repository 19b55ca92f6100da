#pragma once

// Threads for blocking work (the HTTP exchange of tts_local), so that the main thread keeps
// serving commands meanwhile. Threads are started as jobs need them, up to a limit, and end
// after a while without work.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace fernwick::app {

class WorkerPool {
public:
  explicit WorkerPool(std::size_t max_threads = 16,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Drops the jobs not yet started. Jobs already running finish on their own threads, which
  // the pool does not wait for: a request to a stalled server must not hold up the exit.
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // Queues the job; false when no thread can run it (none free and none can be started).
  // A job must not throw; exceptions escaping it end the program.
  bool submit(std::function<void()> job);

  std::size_t thread_count() const;

  struct State; // shared with the threads, which may outlive the pool

private:
  std::shared_ptr<State> state_;
};

} // namespace fernwick::app
