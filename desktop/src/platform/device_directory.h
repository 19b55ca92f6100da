#pragma once

// Where the PortAudio host learns which devices exist, when something other than PortAudio can
// say so. PortAudio reads its device list once, when it is initialised, and can read it again
// only after terminating, which closes every open stream; a sound server knows its devices at
// any moment. A directory lists them, live, together with the name under which PortAudio's
// ALSA host API opens each one. The PortAudio host (platform/portaudio) takes one; platform/pulse
// implements it.

#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace fernwick::platform {

struct DirectoryEndpoint {
  std::string alsa_pcm;    // the ALSA PCM name that reaches this side of the device
  StreamConfig config;     // its own channels and rate, as float
  bool is_default = false; // the system's default device of this direction
};

struct DirectoryDevice {
  std::string name; // what the page sees and selects by
  std::optional<DirectoryEndpoint> output;
  std::optional<DirectoryEndpoint> input;
};

class DeviceDirectory {
public:
  virtual ~DeviceDirectory() = default;
  // Every device now present, in the directory's order; nullopt when the directory cannot
  // answer (the host then uses PortAudio's own list). May be called from any thread.
  virtual std::optional<std::vector<DirectoryDevice>> list() = 0;
  // The ALSA PCM through which the directory's devices are opened: when PortAudio does not
  // know it, the directory's devices cannot be opened and the host does not use them.
  virtual std::string alsa_plugin() const = 0;
};

} // namespace fernwick::platform
