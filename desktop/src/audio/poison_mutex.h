#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace fernwick::audio {

// A mutex that remembers when a holder left it by an exception: the data it protects may then be
// half-updated, and later holders are told so and degrade instead of trusting it.
class PoisonMutex {
public:
  class Lock {
  public:
    explicit Lock(PoisonMutex &mutex)
        : mutex_(mutex), lock_(mutex.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) {
        mutex_.poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return mutex_.poisoned_.load(std::memory_order_relaxed); }

  private:
    PoisonMutex &mutex_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

private:
  std::mutex mutex_;
  // Written and read only while the mutex is held.
  std::atomic<bool> poisoned_{false};
};

} // namespace fernwick::audio
