#pragma once

// An application handle for the speech client's tests: fixed directories and a sidecar state;
// nothing else is reachable.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "shell/app_handle.h"
#include "speech_client/tts_sidecar.h"

namespace fernwick::testing {

class FakeApp : public AppHandle {
public:
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> data;
  TtsSidecar sidecar;

  bool emit(const std::string &, const nlohmann::json &) override { return true; }
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data; }
  TtsSidecar &tts_sidecar() override { return sidecar; }
  audio::AudioEngine &audio_engine() override { throw std::logic_error("no audio engine here"); }
  system_capture::SystemCapture &system_capture() override {
    throw std::logic_error("no system capture here");
  }
};

} // namespace fernwick::testing
