#pragma once

#include <memory>

namespace fernwick::platform {

// The audio service: devices, default devices and configurations, streams with callbacks.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
};

// The host this platform uses for real devices.
std::shared_ptr<AudioHost> make_default_audio_host();

}  // namespace fernwick::platform
