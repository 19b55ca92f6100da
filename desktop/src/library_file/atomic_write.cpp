#include "library_file/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "library_file/temp_name.h"

namespace fernwick::library_file {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Follows a chain of links at the path itself, so the rename lands on the real file. A dangling
// link resolves to the path it names, which the rename then creates.
fs::path resolve_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
      break;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec)
      break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(kTemporarySuffixDigits, '0');
  for (auto &c : s)
    c = kDigits[rng() % 16];
  return s;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_directory(const fs::path &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd); // Best effort: the rename itself has already succeeded.
  ::close(fd);
}

// A save that was killed midway leaves its temporary file behind. Removes those of ours whose
// writer has ended: named as we name them, a plain file of this user, and written by a process
// that no longer runs. Another live save (of this process or another) and other programs'
// files are left alone.
void remove_stale_temporaries(const fs::path &dir, const fs::path &real) {
  const std::string target_name = real.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t writer = temporary_writer(name, target_name);
    if (writer == 0 || writer == ::getpid())
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::kill(writer, 0) == 0 || errno != ESRCH)
      continue;
    ::unlink(it->path().c_str());
  }
}

} // namespace

Result<void, std::error_code> write_file_atomically(const fs::path &target,
                                                    std::string_view bytes) {
  const fs::path real = resolve_links(target);
  fs::path dir = real.parent_path();
  if (dir.empty())
    dir = ".";

  remove_stale_temporaries(dir, real);

  // A fresh name for every attempt; O_EXCL never reuses a stranger's file. Mode 0666 lets the
  // process's file-creation mask decide, as for any newly created file.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / temporary_name(real.filename().string(), ::getpid(), random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return Unexpected(last_error());
  }
  if (fd < 0)
    return Unexpected(last_error());

  std::error_code error;
  // Keep the permission bits the user gave the file being replaced.
  struct stat old {};
  if (::stat(real.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ::fchmod(fd, old.st_mode & 07777);

  if (!write_all(fd, bytes) || ::fsync(fd) != 0)
    error = last_error();
  if (::close(fd) != 0 && !error)
    error = last_error();
  if (!error && ::rename(temp.c_str(), real.c_str()) != 0)
    error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return Unexpected(error);
  }
  sync_directory(dir);
  return {};
}

} // namespace fernwick::library_file
