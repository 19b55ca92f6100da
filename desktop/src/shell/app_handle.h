#pragma once

// The running application as commands, the set-up step and the run-event handler see it:
// managed state, path resolution and event emission to the page.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fernwick {

class TtsSidecar;
namespace audio {
class AudioEngine;
}
namespace system_capture {
class SystemCapture;
}

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Sends an event to the page of the window "main". Callable from any thread; the shell
  // delivers it on the main thread. Returns false when it cannot be queued.
  virtual bool emit(const std::string &event, const nlohmann::json &payload) = 0;

  // The application's resource directory (where "resources/..." paths resolve) and data
  // directory (named after the identifier); empty when the shell cannot tell.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Managed state, registered once before the event loop starts.
  virtual TtsSidecar &tts_sidecar() = 0;
  virtual audio::AudioEngine &audio_engine() = 0;
  virtual system_capture::SystemCapture &system_capture() = 0;
};

} // namespace fernwick
