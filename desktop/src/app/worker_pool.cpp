/*
 * Runs blocking jobs on detached threads that share one reference-counted state with the pool.
 * Submitting queues a job and starts a thread when the idle ones cannot cover the queue; each
 * thread takes jobs until it has been idle for the time-out or the pool stops. The state's mutex
 * guards the queue and both thread counts.
 */
#include "app/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace fernwick::app {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  bool stopping = false;
};

namespace {

// Holds its own reference to the state, because the pool may be destroyed while a job runs.
void work(std::shared_ptr<WorkerPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    // The predicate is checked once more at time-out, so a job queued at that moment is still
    // taken.
    const bool woke = state->cv.wait_for(lock, state->idle_timeout,
                                         [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (!woke || state->stopping)
      break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr; // whatever the job holds is released before the lock is taken again
    lock.lock();
  }
  --state->threads;
}

} // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
}

bool WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping)
    return false;
  state_->jobs.push_back(std::move(job));
  // Queued jobs count against idle threads: with one idle thread, a second job queued before it
  // wakes starts another.
  if (state_->jobs.size() > state_->idle && state_->threads < state_->max_threads) {
    try {
      std::thread(work, state_).detach();
      // Counted under the lock, which the new thread needs before it can lower the count.
      ++state_->threads;
    } catch (const std::system_error &) {
      // With other threads alive the job stays queued for them; with none it is taken back and
      // destroyed after unlocking.
      if (state_->threads == 0) {
        auto unrun = std::move(state_->jobs.back());
        state_->jobs.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  state_->cv.notify_one();
  return true;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

} // namespace fernwick::app
