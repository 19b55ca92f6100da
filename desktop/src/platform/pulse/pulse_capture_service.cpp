/*
 * Finds what can be captured by asking the sound server for its default output and then for that
 * output's monitor source. The two queries run in this order over one short-lived connection,
 * because the second needs the name the first returns. Callbacks on the loop thread fill a Query
 * on the caller's stack and signal the waiter. The monitor's name becomes the display id, which
 * create_stream later passes on as the source to record.
 */
#include "platform/pulse/pulse_capture_service.h"

#include <chrono>
#include <exception>

#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_connection.h"

namespace fernwick::platform {

std::shared_ptr<CaptureService> make_default_capture_service() {
  return std::make_shared<pulse::PulseCaptureService>();
}

namespace pulse {
namespace {

constexpr auto kServerTimeout = std::chrono::seconds(5);

struct Query {
  pa_threaded_mainloop *loop;
  std::string default_sink;
  std::string monitor;
  std::string description;
};

void on_server_info(pa_context *, const pa_server_info *info, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (info != nullptr && info->default_sink_name != nullptr)
    q.default_sink = info->default_sink_name;
  pa_threaded_mainloop_signal(q.loop, 0);
}

// Runs for the sink that was found, then once more with eol nonzero to close the reply. If the
// lookup fails, only the closing call comes and monitor stays empty.
void on_sink_info(pa_context *, const pa_sink_info *info, int eol, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (eol == 0 && info != nullptr) {
    if (info->monitor_source_name != nullptr)
      q.monitor = info->monitor_source_name;
    if (info->description != nullptr)
      q.description = info->description;
  }
  pa_threaded_mainloop_signal(q.loop, 0);
}

} // namespace

PulseCaptureService::PulseCaptureService(std::string server) : server_(std::move(server)) {}

Result<ShareableContent> PulseCaptureService::shareable_content() {
  try {
    PulseConnection connection(server_);
    if (auto connected = connection.connect(kServerTimeout); !connected)
      return Unexpected(connected.error());

    // Declared after the connection so that it unlocks first: the connection's destructor stops
    // the loop thread, which must not be done with the lock held.
    LoopLock lock(connection.loop());
    Query q{connection.loop(), {}, {}, {}};
    if (!connection.wait_for(pa_context_get_server_info(connection.context(), on_server_info, &q),
                             kServerTimeout))
      return Unexpected("no answer from the sound server: " + connection.last_error());
    if (q.default_sink.empty())
      return ShareableContent{}; // no output device: nothing to capture

    if (!connection.wait_for(pa_context_get_sink_info_by_name(
                                 connection.context(), q.default_sink.c_str(), on_sink_info, &q),
                             kServerTimeout))
      return Unexpected("no answer from the sound server: " + connection.last_error());
    if (q.monitor.empty())
      return ShareableContent{};
    return ShareableContent{{Display{q.monitor, q.description}}};
  } catch (const std::exception &e) {
    return Unexpected(std::string(e.what()));
  }
}

std::unique_ptr<CaptureStream>
PulseCaptureService::create_stream(const Display &display, const StreamConfiguration &config) {
  // The server is not contacted yet; the stream opens a connection of its own in start_capture.
  return std::make_unique<PulseCaptureStream>(server_, display.id, config);
}

} // namespace pulse
} // namespace fernwick::platform
