#pragma once

// A fresh, empty folder under the system's temporary folder, removed with everything in it when
// the object dies.

#include <filesystem>
#include <string>

namespace tessra::test {

class TempDir {
public:
  // The folder is named "<prefix>-XXXXXX" with a unique ending; creating it failing throws.
  explicit TempDir(const std::string &prefix = "tessra-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // Writes `content` to the file `name` inside the folder and returns its path.
  std::filesystem::path write(const std::string &name, const std::string &content) const;

private:
  std::filesystem::path path_;
};

} // namespace tessra::test
