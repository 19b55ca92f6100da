#pragma once

// The user's library file in the cloud-drive folder under HOME.

#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace fernwick::library_file {

// Replaces the file's content with `json` (any text); answers the file's new size in bytes.
Result<Json> tessra_icloud_save(const std::string &json);
// The file's content as text; null when there is no file or no HOME.
Result<Json> tessra_icloud_load();
// {"available", "path", "last_modified_ms", "size_bytes"}.
Result<Json> tessra_icloud_stat();

} // namespace fernwick::library_file
