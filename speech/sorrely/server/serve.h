#pragma once

// Entry point of the speech server for the command line's `serve` command and the sidecar.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorrely/config/hub.h"

namespace sorrely::server {

// Builds the application with create_app, runs the start-up step (loads the model, so nothing
// listens before the engine is ready) and serves on host:port until the process is stopped.
// An empty origin list installs no cross-origin access; `log_level` is the HTTP server's own
// (its access log shows at info and below); `memory_budget` bounds the memory of the syntheses in
// progress together (absent: half of the physical memory). Throws on failure: model loading, a
// styles directory that cannot be created, or a port that cannot be bound. A missing model is
// downloaded as `download` says.
void run_server(const std::string &host, int port, const std::string &model,
                const std::vector<std::string> &cors_origins, const std::string &log_level = "info",
                std::optional<std::uint64_t> memory_budget = std::nullopt,
                const hub::HubOptions &download = hub::HubOptions::from_env());

// Shows a start-up download in the server's log, whatever its level: a line per file, one every
// few seconds for the file in progress, and the total at the end ("INFO: ..." lines on standard
// error), so that whoever watches a first start sees what it waits for.
hub::ProgressCallback log_download_progress();

} // namespace sorrely::server
