/*
 * Works out folders from /proc and the environment, answering with an empty optional instead of an
 * error when no source is usable.
 */
#include "platform/process/paths.h"

#include <cstdlib>
#include <system_error>

namespace fernwick::platform {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char *variable, const char *fallback) {
  // An empty variable counts as unset, here and for HOME below.
  if (const char *v = std::getenv(variable); v && *v) {
    std::filesystem::path p(v);
    // The base directory specification says relative values are invalid and must be ignored.
    if (p.is_absolute())
      return p;
  }
  if (const char *home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / fallback;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  // The kernel's link names the running binary itself, whatever argv[0] or the working directory
  // say.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

} // namespace fernwick::platform
