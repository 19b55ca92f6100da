/*
 * Looks up the sink behind a monitor source and, if that sink is idle, suspends and resumes it.
 * Each step starts an asynchronous request and waits for it with a timeout, while the callbacks
 * fill a query object on the caller's stack and signal the loop. The source lookup comes first
 * because it yields the sink index that the later requests use.
 */
#include "platform/pulse/sink_wake.h"

#include <cstdint>

namespace fernwick::platform::pulse {
namespace {

// Both results start out invalid, so a reply without an entry stops the work at the same checks as
// an ordinary source or a busy sink.
struct SinkQuery {
  pa_threaded_mainloop *loop;
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

void on_source_info(pa_context *, const pa_source_info *info, int eol, void *user) {
  auto &q = *static_cast<SinkQuery *>(user);
  if (eol == 0 && info != nullptr)
    q.sink = info->monitor_of_sink;
  // Signals on the closing or error call too, where eol is non-zero, since a lookup that finds
  // nothing must also wake the waiter.
  pa_threaded_mainloop_signal(q.loop, 0);
}

void on_sink_info(pa_context *, const pa_sink_info *info, int eol, void *user) {
  auto &q = *static_cast<SinkQuery *>(user);
  if (eol == 0 && info != nullptr)
    q.state = info->state;
  pa_threaded_mainloop_signal(q.loop, 0);
}

void on_done(pa_context *, int, void *loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

} // namespace

void wake_idle_sink_of_monitor(PulseConnection &connection, const std::string &source,
                               std::chrono::milliseconds timeout) {
  pa_context *context = connection.context();
  SinkQuery q{connection.loop()};
  if (!connection.wait_for(
          pa_context_get_source_info_by_name(context, source.c_str(), on_source_info, &q),
          timeout) ||
      q.sink == PA_INVALID_INDEX)
    return;
  if (!connection.wait_for(pa_context_get_sink_info_by_index(context, q.sink, on_sink_info, &q),
                           timeout) ||
      q.state != PA_SINK_IDLE)
    return;
  connection.wait_for(
      pa_context_suspend_sink_by_index(context, q.sink, 1, on_done, connection.loop()), timeout);
  // Resumed whatever the suspension's answer was: one that timed out here may still have been
  // carried out by the server, and the sink must never be left suspended by us.
  connection.wait_for(
      pa_context_suspend_sink_by_index(context, q.sink, 0, on_done, connection.loop()), timeout);
}

} // namespace fernwick::platform::pulse
