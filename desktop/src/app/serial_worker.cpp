/*
 * Runs queued jobs in order on one lazily started thread. The mutex guards the queue and the stop
 * flag, and is released while a job runs, so submitting never waits for a job.
 */
#include "app/serial_worker.h"

#include <system_error>

namespace fernwick::app {

SerialWorker::~SerialWorker() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Unstarted jobs are destroyed only after the join, outside the lock.
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool SerialWorker::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_)
    return false;
  // After a failed start the thread stays unjoinable, so the next submit tries again.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
      return false;
    }
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  cv_.notify_one();
  return true;
}

void SerialWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_)
      return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr; // whatever the job holds is released before the lock is taken again
    lock.lock();
  }
}

} // namespace fernwick::app
