#pragma once

// The threads that run the slow part of requests (body validation, synthesis, imports) beside the
// I/O threads, which never wait for them. The queue of jobs not yet started is bounded: a job
// beyond it is refused at once rather than kept without limit.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sorrely::server::http {

class WorkQueue {
public:
  WorkQueue(std::size_t threads, std::size_t max_waiting);
  ~WorkQueue(); // runs what was queued, then joins
  WorkQueue(const WorkQueue &) = delete;
  WorkQueue &operator=(const WorkQueue &) = delete;

  // False when `max_waiting` jobs wait already, or after stop().
  bool try_post(std::function<void()> job);
  // Takes no more jobs; those queued still run. Joins the threads.
  void stop();

private:
  void run();

  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace sorrely::server::http
