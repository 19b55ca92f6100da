#pragma once

// Pieces of the hub client shared by its source files and tests; not part of the public surface.

#include <filesystem>
#include <string>

#include "sorrely/config/hub.h"

namespace sorrely::hub {

// Throws RuntimeError (after an error log) when libcurl cannot be initialised.
void ensure_client_available();

// local_dir / rel, or RuntimeError when rel is empty, absolute, or has an empty, "." or ".."
// component: a listing must never place a file outside the destination folder.
std::filesystem::path safe_destination(const std::filesystem::path &local_dir,
                                       const std::string &rel);

// One file of the repository into local_dir / filename; index and count place it in the listing
// for the progress events.
void download_file(const std::string &repo_id, const std::string &revision,
                   const std::string &filename, const std::filesystem::path &local_dir,
                   const HubOptions &options, std::size_t index, std::size_t count);

} // namespace sorrely::hub
