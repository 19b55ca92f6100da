#pragma once

// A connection to the PulseAudio server on a threaded main loop of its own. Callbacks run on
// that loop's thread with the loop lock held.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/result.h"

namespace fernwick::platform::pulse {

class PulseConnection {
public:
  // `server` as libpulse understands it; empty means the default server of the session.
  explicit PulseConnection(std::string server = {});
  ~PulseConnection();
  PulseConnection(const PulseConnection &) = delete;
  PulseConnection &operator=(const PulseConnection &) = delete;

  // Connects without ever spawning a server; nullopt when ready, else the reason.
  Result<void> connect(std::chrono::milliseconds timeout);

  pa_threaded_mainloop *loop() const { return loop_; }
  pa_context *context() const { return context_; }
  std::string last_error() const;

  // Runs an operation started under the loop lock until it is done or the time runs out.
  // Call with the loop lock held; it is released while waiting.
  bool wait_for(pa_operation *op, std::chrono::milliseconds timeout);
  // Waits under the loop lock until `done()` holds, re-checking whenever a callback signals the
  // loop; false on time-out.
  template <class Done> bool wait_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      timed_wait(deadline);
    }
    return true;
  }

private:
  void timed_wait(std::chrono::steady_clock::time_point deadline);

  std::string server_;
  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  bool started_ = false;
};

// Holds the loop lock for a scope.
class LoopLock {
public:
  explicit LoopLock(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock &) = delete;
  LoopLock &operator=(const LoopLock &) = delete;

private:
  pa_threaded_mainloop *loop_;
};

} // namespace fernwick::platform::pulse
