/*
 * Owns a libpulse main loop thread and the context on it, and turns libpulse's asynchronous
 * replies into blocking calls with a time limit. Callbacks signal the loop; wait_until sleeps
 * through timed_wait and checks its condition again after each wake-up. The order of use is to
 * construct, connect once, and then hold the loop lock around further work with the context.
 */
#include "platform/pulse/pulse_connection.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace fernwick::platform::pulse {
namespace {

void signal_loop(pa_context *, void *loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

} // namespace

PulseConnection::PulseConnection(std::string server) : server_(std::move(server)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr)
    throw std::runtime_error("cannot create the PulseAudio main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tessra system capture");
  if (context_ == nullptr) {
    // The destructor does not run when a constructor throws, so the loop has to be freed by hand.
    pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("cannot create a PulseAudio context");
  }
  pa_context_set_state_callback(context_, signal_loop, loop_);
}

PulseConnection::~PulseConnection() {
  if (started_) {
    {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    // Comes after the lock is released: it waits for the loop thread to finish, and that thread
    // may need the lock to do so.
    pa_threaded_mainloop_stop(loop_);
  }
  pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

Result<void> PulseConnection::connect(std::chrono::milliseconds timeout) {
  if (pa_threaded_mainloop_start(loop_) < 0)
    return Unexpected("cannot start the PulseAudio main loop");
  started_ = true;
  LoopLock lock(loop_);
  const char *server = server_.empty() ? nullptr : server_.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Unexpected(last_error());
  const bool settled = wait_until(
      [&] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout);
  if (!settled)
    return Unexpected("timed out connecting to the sound server");
  if (pa_context_get_state(context_) != PA_CONTEXT_READY)
    return Unexpected(last_error());
  return {};
}

bool PulseConnection::wait_for(pa_operation *op, std::chrono::milliseconds timeout) {
  if (op == nullptr)
    return false;
  const bool done =
      wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  // Cancelling keeps a late reply from reaching the callback, whose user pointer may refer to a
  // local of a caller that has since returned.
  if (!done)
    pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

void PulseConnection::timed_wait(std::chrono::steady_clock::time_point deadline) {
  // pa_threaded_mainloop_wait has no time-out: a timer on the loop wakes the waiter at the
  // deadline in case the server never answers.
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already passed counts as zero; a negative remainder cast to the unsigned type would
  // put the timer far in the future.
  const pa_usec_t at =
      pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(0, remaining.count()));
  pa_time_event *timer = pa_context_rttime_new(
      context_, at,
      [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
      },
      loop_);
  // Gives up the lock while asleep and holds it again on return. Any signal on the loop can end
  // the sleep early, which is why wait_until calls this in a loop.
  pa_threaded_mainloop_wait(loop_);
  if (timer != nullptr)
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
}

} // namespace fernwick::platform::pulse
