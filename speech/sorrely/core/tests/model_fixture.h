#pragma once

// The committed small model, and writable copies of it for tests that break one of its files.

#include <filesystem>
#include <string>

#include "tessra/testing/temp_dir.h"

namespace sorrely::test_support {

inline std::filesystem::path small_model_dir() {
  return std::filesystem::path(TESSRA_TESTDATA_DIR) / "sorrely-small";
}

// A private copy of the small model in a temporary folder, removed afterwards.
class ModelCopy {
public:
  ModelCopy() {
    std::filesystem::copy(small_model_dir(), path(), std::filesystem::copy_options::recursive);
  }
  std::filesystem::path path() const { return dir_.path() / "model"; }
  std::filesystem::path file(const std::string &rel) const { return path() / rel; }

private:
  tessra::test::TempDir dir_;
};

// Writes `text` to `path`, replacing what was there.
void write_file(const std::filesystem::path &path, const std::string &text);

} // namespace sorrely::test_support
