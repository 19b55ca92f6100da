#include "library_file/library_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "library_file/atomic_write.h"
#include "tessra/utf8.h"

namespace fernwick::library_file {
namespace fs = std::filesystem;

namespace {

constexpr const char *kCloudDriveFolder = "Library/Mobile Documents/com~apple~CloudDocs";
constexpr const char *kLibraryFolder = "Tessra Library";
constexpr const char *kLibraryFile = "library.json";

// Not the tilde, not the password database: only the environment's HOME counts, unchanged.
std::optional<fs::path> home_dir() {
  const char *home = std::getenv("HOME");
  if (home == nullptr)
    return std::nullopt;
  return fs::path(home);
}

fs::path library_file(const fs::path &home) {
  return home / kCloudDriveFolder / kLibraryFolder / kLibraryFile;
}

std::string describe(std::error_code ec) { return ec.message(); }
std::string describe_errno() { return describe({errno, std::generic_category()}); }

// The file's modification time as whole milliseconds since 1970, or nothing for times before it.
Json modified_ms(const struct stat &st) {
  if (st.st_mtim.tv_sec < 0)
    return nullptr;
  const unsigned __int128 ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec) / 1000000u;
  if (ms <= std::numeric_limits<std::uint64_t>::max())
    return static_cast<std::uint64_t>(ms);
  // Beyond the JSON library's integers (hundreds of millions of years away): the nearest double.
  return static_cast<double>(ms);
}

Result<std::string> read_whole_file(const fs::path &path) {
  // Not blocking on open: a named pipe without a writer would otherwise hold the call (and the
  // program's exit behind it) forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Unexpected(describe_errno());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string error = describe_errno();
    ::close(fd);
    return Unexpected(error);
  }
  // Pipes and devices never end or never begin (a link to /dev/zero would fill the memory); a
  // folder is left to read(), which names it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Unexpected("not a regular file");
  }
  std::string content;
  // Sized for the whole file at once (a file still growing only costs a reallocation).
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const std::string error = describe_errno();
      ::close(fd);
      return Unexpected(error);
    }
    if (n == 0)
      break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

} // namespace

Result<Json> tessra_icloud_save(const std::string &json) {
  const auto home = home_dir();
  if (!home)
    return Unexpected("iCloud sync is macOS-only.");
  const fs::path file = library_file(*home);

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return Unexpected("create dir: " + describe(ec));

  if (auto written = write_file_atomically(file, json); !written)
    return Unexpected("write: " + describe(written.error()));

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return Unexpected("stat: " + describe_errno());
  return Json(static_cast<std::uint64_t>(st.st_size));
}

Result<Json> tessra_icloud_load() {
  const auto home = home_dir();
  if (!home)
    return Json();
  const fs::path file = library_file(*home);

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return Json();

  auto content = read_whole_file(file);
  if (!content)
    return Unexpected("read: " + content.error());
  if (!tessra::utf8::is_valid(*content))
    return Unexpected("read: stream did not contain valid UTF-8");
  return Json(std::move(*content));
}

Result<Json> tessra_icloud_stat() {
  Json status = Json::object();
  const auto home = home_dir();
  if (!home) {
    status["available"] = false;
    status["path"] = nullptr;
    status["last_modified_ms"] = nullptr;
    status["size_bytes"] = nullptr;
    return status;
  }
  const fs::path file = library_file(*home);

  struct stat st {};
  const bool available = ::stat(file.parent_path().c_str(), &st) == 0 ||
                         ::stat((*home / kCloudDriveFolder).c_str(), &st) == 0;
  status["available"] = available;
  status["path"] = tessra::utf8::lossy(file.native());
  if (::stat(file.c_str(), &st) == 0) {
    status["last_modified_ms"] = modified_ms(st);
    status["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
  } else {
    status["last_modified_ms"] = nullptr;
    status["size_bytes"] = nullptr;
  }
  return status;
}

} // namespace fernwick::library_file
