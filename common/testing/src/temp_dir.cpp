/*
 * Makes a uniquely named directory with mkdtemp, writes files into it on request and deletes the
 * whole tree in the destructor.
 */
#include "tessra/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tessra::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string &prefix) {
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, which afterwards holds
  // the real path.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors land in ec and are dropped, because a destructor must not throw.
  std::error_code ec;
  // A test may have taken the write permission away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string &name, const std::string &content) const {
  const fs::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

} // namespace tessra::test
