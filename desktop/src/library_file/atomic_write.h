#pragma once

// Replacing a file's whole content so that a crash or a full disk never leaves it half written.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace fernwick::library_file {

// Writes `bytes` to a new file beside `target`, flushes it to disk and renames it over `target`.
// When `target` is a symbolic link, the file it points to is replaced and the link is kept.
// On failure the temporary file is removed, `target` keeps its old content and the operating
// system's error is the result's error. Temporary files that earlier saves of `target` left behind
// when they were killed midway (their writing process has ended) are removed first.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path &target,
                                                    std::string_view bytes);

} // namespace fernwick::library_file
