#pragma once

// What a sidecar launch works with in the speech client's tests: the two folders and the state
// that holds the launched child.

#include <filesystem>
#include <optional>

#include "speech_client/tts_sidecar.h"

namespace fernwick::test {

struct SidecarSetup {
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> data;
  speech_client::TtsSidecar sidecar;

  speech_client::SidecarFolders folders() const { return {resources, data}; }
};

} // namespace fernwick::test
