/*
 * Lists the server's output and input devices afresh on each call. list() opens a temporary
 * connection and asks in turn for the default names, the sinks and the sources, while callbacks on
 * the loop thread gather the answers in one Query. assemble_devices then builds the devices from
 * it. A server that is absent or does not answer in time gives nullopt, which is distinct from an
 * empty list.
 */
#include "platform/pulse/pulse_device_directory.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_device_list.h"

namespace fernwick::platform::pulse {
namespace {

// Applies separately to the connection and to the three queries in list(), so a slow server can
// hold the caller for about 8 seconds in all.
constexpr auto kServerTimeout = std::chrono::seconds(2);

struct Query {
  pa_threaded_mainloop *loop;
  PulseNodes nodes;
};

// libpulse may leave a string null, and building a std::string from a null pointer is undefined.
std::string text(const char *s) { return s == nullptr ? std::string() : std::string(s); }

void on_server_info(pa_context *, const pa_server_info *info, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (info != nullptr) {
    q.nodes.default_sink = text(info->default_sink_name);
    q.nodes.default_source = text(info->default_source_name);
  }
  pa_threaded_mainloop_signal(q.loop, 0);
}

// Called once per sink and once more with eol nonzero to end the list. Each call signals, but the
// waiter goes back to sleep as long as the operation is still running.
void on_sink(pa_context *, const pa_sink_info *info, int eol, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (eol == 0 && info != nullptr)
    q.nodes.sinks.push_back({text(info->name), text(info->description), info->sample_spec});
  pa_threaded_mainloop_signal(q.loop, 0);
}

void on_source(pa_context *, const pa_source_info *info, int eol, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (eol == 0 && info != nullptr)
    q.nodes.sources.push_back({text(info->name), text(info->description), info->sample_spec});
  pa_threaded_mainloop_signal(q.loop, 0);
}

class PulseDeviceDirectory : public DeviceDirectory {
public:
  explicit PulseDeviceDirectory(std::string server) : server_(std::move(server)) {}

  std::optional<std::vector<DirectoryDevice>> list() override {
    try {
      PulseConnection connection(server_);
      if (!connection.connect(kServerTimeout))
        return std::nullopt;
      LoopLock lock(connection.loop());
      Query q{connection.loop(), {}};
      pa_context *context = connection.context();
      // A query that cannot be started or runs out of time ends the chain, so the ones after it
      // are not sent.
      if (!connection.wait_for(pa_context_get_server_info(context, on_server_info, &q),
                               kServerTimeout) ||
          !connection.wait_for(pa_context_get_sink_info_list(context, on_sink, &q),
                               kServerTimeout) ||
          !connection.wait_for(pa_context_get_source_info_list(context, on_source, &q),
                               kServerTimeout))
        return std::nullopt;
      return assemble_devices(q.nodes, std::getenv("PULSE_SINK"), std::getenv("PULSE_SOURCE"));
    } catch (const std::exception &) {
      return std::nullopt; // no main loop or context could be made: as if no server answered
    }
  }

  std::string alsa_plugin() const override { return "pulse"; }

private:
  std::string server_;
};

} // namespace

std::shared_ptr<DeviceDirectory> make_pulse_device_directory(std::string server) {
  return std::make_shared<PulseDeviceDirectory>(std::move(server));
}

} // namespace fernwick::platform::pulse
