#pragma once

#include <memory>

namespace fernwick::platform {
class AudioHost;
}

namespace fernwick::audio {

// Owns the audio thread and the cells shared with it.
class AudioEngine {
 public:
  // Starts the audio thread on the given host. Throws std::system_error when the thread cannot
  // be created (the program then stops with "failed to spawn thread").
  static std::unique_ptr<AudioEngine> spawn(std::shared_ptr<platform::AudioHost> host);
  ~AudioEngine();
};

}  // namespace fernwick::audio
