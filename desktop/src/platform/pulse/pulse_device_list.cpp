/*
 * Turns the raw sink and source lists into devices that have an output side, an input side or
 * both. assemble_devices settles the default names, builds a side for each node through endpoint,
 * and joins a source to a sink that is shown under the same name. Nodes whose name cannot be
 * passed to ALSA or whose sample specification is invalid are left out.
 */
#include "platform/pulse/pulse_device_list.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace fernwick::platform::pulse {
namespace {

std::optional<DirectoryEndpoint> endpoint(const PulseNode &node, const std::string &default_name) {
  std::string pcm = alsa_pcm_for(node.name);
  if (pcm.empty() || !pa_sample_spec_valid(&node.spec))
    return std::nullopt;
  StreamConfig config;
  // A 6-channel node is offered with 2 channels and a mono one with 1, while the rate stays the
  // node's own.
  config.channels = static_cast<std::uint16_t>(std::min<int>(node.spec.channels, 2));
  config.sample_rate = node.spec.rate;
  config.format = SampleFormat::F32;
  return DirectoryEndpoint{std::move(pcm), config, node.name == default_name};
}

// The environment variable wins only if it names a listed node; when it is unset, empty or names
// something not in the list, the server's default is used.
std::string default_name(const char *variable, const std::string &server_default,
                         const std::vector<PulseNode> &nodes) {
  if (variable == nullptr || *variable == '\0')
    return server_default;
  const bool present = std::any_of(nodes.begin(), nodes.end(),
                                   [&](const PulseNode &node) { return node.name == variable; });
  return present ? std::string(variable) : server_default;
}

std::string shown(const PulseNode &node) {
  return node.description.empty() ? node.name : node.description;
}

} // namespace

std::string alsa_pcm_for(const std::string &name) {
  // PulseAudio itself allows only these characters in names; anything else might mean something
  // to ALSA's argument parser, so it is not passed at all.
  const bool safe = !name.empty() && name.size() <= kMaxNodeName &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      // The cast is needed because isalnum is undefined for negative values, which
                      // a plain char can hold for non-ASCII bytes.
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                             c == '-' || c == ':' || c == '@' || c == '+';
                    });
  return safe ? "pulse:DEVICE=\"" + name + "\"" : std::string();
}

std::vector<DirectoryDevice> assemble_devices(const PulseNodes &nodes, const char *env_sink,
                                              const char *env_source) {
  const std::string sink_default = default_name(env_sink, nodes.default_sink, nodes.sinks);
  const std::string source_default = default_name(env_source, nodes.default_source, nodes.sources);
  std::vector<DirectoryDevice> devices;
  for (const PulseNode &sink : nodes.sinks) {
    if (auto side = endpoint(sink, sink_default))
      devices.push_back({shown(sink), std::move(side), std::nullopt});
  }
  for (const PulseNode &source : nodes.sources) {
    auto side = endpoint(source, source_default);
    if (!side)
      continue;
    const std::string name = shown(source);
    // Sinks are already in the list, so a source can find its partner. A device takes one input at
    // most: with one sink and two sources all shown as "Headset", the first source joins the sink
    // and the second becomes a device of its own.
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

} // namespace fernwick::platform::pulse
