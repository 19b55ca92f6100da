#pragma once

// The device list made from what the sound server reports: sinks are output devices, sources
// (monitors included) input devices, and a sink and a source with the same description are the
// two sides of one device. Names and descriptions come from any local client that loads a
// module, so they are outside input: a name that could mean more than a name to ALSA's argument
// parser is left out.

#include <pulse/sample.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/device_directory.h"

namespace fernwick::platform::pulse {

struct PulseNode {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

struct PulseNodes {
  std::string default_sink;
  std::string default_source;
  std::vector<PulseNode> sinks;
  std::vector<PulseNode> sources;
};

inline constexpr std::size_t kMaxNodeName = 256;

// The ALSA PCM that opens the sink or source `name` through the pulse plugin; empty unless the
// name is 1 to kMaxNodeName letters, digits and ". _ - : @ +" (PulseAudio's own names use fewer).
std::string alsa_pcm_for(const std::string &name);

// `env_sink` / `env_source`: $PULSE_SINK / $PULSE_SOURCE (null when unset). libpulse sends a
// stream that names no device there when they name an existing device, and so the list marks
// that device as the default; otherwise the server's default.
std::vector<DirectoryDevice> assemble_devices(const PulseNodes &nodes, const char *env_sink,
                                              const char *env_source);

} // namespace fernwick::platform::pulse
