#include "platform/pulse/pulse_device_directory.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/pulse/pulse_connection.h"

namespace fernwick::platform::pulse {
namespace {

constexpr auto kServerTimeout = std::chrono::seconds(2);

// One sink or source as the server described it.
struct Node {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

struct Query {
  pa_threaded_mainloop *loop;
  std::string default_sink;
  std::string default_source;
  std::vector<Node> sinks;
  std::vector<Node> sources;
};

std::string text(const char *s) { return s == nullptr ? std::string() : std::string(s); }

void on_server_info(pa_context *, const pa_server_info *info, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (info != nullptr) {
    q.default_sink = text(info->default_sink_name);
    q.default_source = text(info->default_source_name);
  }
  pa_threaded_mainloop_signal(q.loop, 0);
}

void on_sink(pa_context *, const pa_sink_info *info, int eol, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (eol == 0 && info != nullptr)
    q.sinks.push_back({text(info->name), text(info->description), info->sample_spec});
  pa_threaded_mainloop_signal(q.loop, 0);
}

void on_source(pa_context *, const pa_source_info *info, int eol, void *user) {
  auto &q = *static_cast<Query *>(user);
  if (eol == 0 && info != nullptr)
    q.sources.push_back({text(info->name), text(info->description), info->sample_spec});
  pa_threaded_mainloop_signal(q.loop, 0);
}

// The ALSA PCM that opens `name` through the pulse plugin; empty when the name cannot be quoted
// for ALSA's argument syntax.
std::string pcm_for(const std::string &name) {
  const bool quotable = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return quotable ? "pulse:DEVICE=\"" + name + "\"" : std::string();
}

std::optional<DirectoryEndpoint> endpoint(const Node &node, const std::string &default_name) {
  std::string pcm = pcm_for(node.name);
  if (pcm.empty() || !pa_sample_spec_valid(&node.spec))
    return std::nullopt;
  StreamConfig config;
  config.channels = static_cast<std::uint16_t>(std::min<int>(node.spec.channels, 2));
  config.sample_rate = node.spec.rate;
  config.format = SampleFormat::F32;
  return DirectoryEndpoint{std::move(pcm), config, node.name == default_name};
}

// libpulse sends a stream that names no device to $PULSE_SINK / $PULSE_SOURCE when set, else to
// the server's default; the list marks the same device as the default. A variable naming a
// device that does not exist is passed over.
std::string default_name(const char *variable, const std::string &server_default,
                         const std::vector<Node> &nodes) {
  const char *value = std::getenv(variable);
  if (value == nullptr || *value == '\0')
    return server_default;
  const bool present =
      std::any_of(nodes.begin(), nodes.end(), [&](const Node &node) { return node.name == value; });
  return present ? std::string(value) : server_default;
}

std::vector<DirectoryDevice> assemble(const Query &q) {
  const std::string sink_default = default_name("PULSE_SINK", q.default_sink, q.sinks);
  const std::string source_default = default_name("PULSE_SOURCE", q.default_source, q.sources);
  std::vector<DirectoryDevice> devices;
  const auto shown = [](const Node &node) {
    return node.description.empty() ? node.name : node.description;
  };
  for (const Node &sink : q.sinks) {
    if (auto side = endpoint(sink, sink_default))
      devices.push_back({shown(sink), std::move(side), std::nullopt});
  }
  for (const Node &source : q.sources) {
    auto side = endpoint(source, source_default);
    if (!side)
      continue;
    const std::string name = shown(source);
    const auto pair = std::find_if(devices.begin(), devices.end(), [&](const DirectoryDevice &d) {
      return d.name == name && !d.input;
    });
    if (pair != devices.end())
      pair->input = std::move(side);
    else
      devices.push_back({name, std::nullopt, std::move(side)});
  }
  return devices;
}

class PulseDeviceDirectory : public DeviceDirectory {
public:
  explicit PulseDeviceDirectory(std::string server) : server_(std::move(server)) {}

  std::optional<std::vector<DirectoryDevice>> list() override {
    try {
      PulseConnection connection(server_);
      if (connection.connect(kServerTimeout))
        return std::nullopt;
      LoopLock lock(connection.loop());
      Query q{connection.loop(), {}, {}, {}, {}};
      pa_context *context = connection.context();
      if (!connection.wait_for(pa_context_get_server_info(context, on_server_info, &q),
                               kServerTimeout) ||
          !connection.wait_for(pa_context_get_sink_info_list(context, on_sink, &q),
                               kServerTimeout) ||
          !connection.wait_for(pa_context_get_source_info_list(context, on_source, &q),
                               kServerTimeout))
        return std::nullopt;
      return assemble(q);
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
