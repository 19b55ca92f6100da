#pragma once

// Calls reach the application in the order in which the page made them, although the arguments of
// a large call arrive later, through another route, than the calls made after it. A call whose
// arguments are still on their way holds a place; calls behind it wait until it is filled.
// Main thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace fernwick::platform::gtk {

class CallOrder {
public:
  using Delivery = std::function<void()>;

  // A place for a call that is still being received.
  std::uint64_t reserve() {
    const std::uint64_t place = next_++;
    waiting_.push_back({place, std::nullopt});
    return place;
  }

  // The call of a reserved place is ready (an empty delivery: it will never come). Runs every
  // delivery that no longer waits for an earlier one. Unknown places are ignored.
  void fill(std::uint64_t place, Delivery delivery) {
    for (auto &entry : waiting_) {
      if (entry.place == place && !entry.delivery) {
        entry.delivery = delivery ? std::move(delivery) : Delivery([] {});
        break;
      }
    }
    flush();
  }

  // A call that arrived whole: delivered now unless an earlier one still waits.
  void arrive(Delivery delivery) {
    if (waiting_.empty() && !flushing_) {
      delivery();
      return;
    }
    waiting_.push_back({next_++, std::move(delivery)});
    flush();
  }

  bool idle() const { return waiting_.empty(); }

private:
  struct Entry {
    std::uint64_t place;
    std::optional<Delivery> delivery;
  };

  void flush() {
    if (flushing_)
      return; // a delivery that itself filled a place: the outer loop goes on
    flushing_ = true;
    while (!waiting_.empty() && waiting_.front().delivery) {
      Delivery next = std::move(*waiting_.front().delivery);
      waiting_.pop_front();
      next();
    }
    flushing_ = false;
  }

  std::deque<Entry> waiting_;
  std::uint64_t next_ = 1;
  bool flushing_ = false;
};

} // namespace fernwick::platform::gtk
