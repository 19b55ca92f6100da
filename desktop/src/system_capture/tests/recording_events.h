#pragma once

// An event sink for system capture's tests: it records the events sent to the page and lets a
// test wait for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_sink.h"

namespace fernwick::test {

class RecordingEvents {
public:
  using Event = std::pair<std::string, nlohmann::json>;

  // The sink to hand to the code under test; this object must outlive its use.
  platform::EventSink sink() {
    return [this](const std::string &event, const nlohmann::json &payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
      changed_.notify_all();
      return true;
    };
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until at least `count` events have arrived; false on time-out.
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

} // namespace fernwick::test
