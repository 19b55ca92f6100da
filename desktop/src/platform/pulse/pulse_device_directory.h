#pragma once

// The devices of the PulseAudio server (or PipeWire's PulseAudio server), read through libpulse
// at every listing, for the PortAudio host: sinks are output devices, sources (monitors
// included) input devices, and a sink and a source with the same description are the two sides
// of one device, as a headset is. They are opened through ALSA's "pulse" plugin by name.

#include <memory>
#include <string>

#include "platform/device_directory.h"

namespace fernwick::platform::pulse {

// `server` as libpulse understands it; empty for the session's own.
std::shared_ptr<DeviceDirectory> make_pulse_device_directory(std::string server = {});

} // namespace fernwick::platform::pulse
