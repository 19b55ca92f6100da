/*
 * Reduces free text to ASCII characters for use in a file name, and creates folders, reporting a
 * failed creation through the engine's own error types.
 */
#include "sorrely/core/files.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/text/utf8.h"

namespace sorrely {
namespace fs = std::filesystem;

std::string sanitize_filename(const std::string &text, std::size_t max_len) {
  // Decoding first makes a multi-byte character count once and become one underscore: "é/b" gives
  // "__b".
  const std::u32string chars = utf8::decode(text);
  std::string out;
  for (std::size_t i = 0; i < chars.size() && i < max_len; ++i) {
    const char32_t c = chars[i];
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                      (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

fs::path ensure_dir(const fs::path &path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // For a folder already there create_directories returns false without an error, so that result
  // is not consulted.
  if (ec || !fs::is_directory(path)) {
    const std::string reason = ec ? ec.message() : "a file of that name exists";
    if (ec == std::errc::permission_denied) {
      throw PermissionError(fmt::format("Cannot create directory {}: {}", path.string(), reason));
    }
    throw RuntimeError(fmt::format("Cannot create directory {}: {}", path.string(), reason));
  }
  return fs::absolute(path);
}

} // namespace sorrely
