#pragma once

// Entry point of the speech server for the command line's `serve` command and the sidecar.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorrely/auth/api_key.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"

namespace sorrely::server {

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string model = DEFAULT_MODEL;
  // Empty: no cross-origin access at all.
  std::vector<std::string> cors_origins;
  // The HTTP server's own (its access log shows at info and below).
  std::string log_level = "info";
  // Bounds the memory of the syntheses in progress together (absent: half of the physical
  // memory).
  std::optional<std::uint64_t> memory_budget;
  // The OpenAI-compatible profile, and the file of its voice aliases (absent: the default table).
  bool openai_compat = false;
  std::optional<std::filesystem::path> voice_map;
  // Required by the synthesis and import routes when set.
  std::optional<auth::ApiKey> api_key;
};

// Builds the application with create_app, runs the start-up step (loads the model, so nothing
// listens before the engine is ready) and serves on host:port until the process is stopped.
// Throws on failure: model loading, a styles directory that cannot be created, a voice map that
// is refused, or a port that cannot be bound. A missing model is downloaded as `download` says.
void run_server(const ServerSettings &settings,
                const hub::HubOptions &download = hub::HubOptions::from_env());

// Shows a start-up download in the server's log, whatever its level: a line per file, one every
// few seconds for the file in progress, and the total at the end ("INFO: ..." lines on standard
// error), so that whoever watches a first start sees what it waits for.
hub::ProgressCallback log_download_progress();

} // namespace sorrely::server
