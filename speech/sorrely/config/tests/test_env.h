/*
 * ScopedEnv saves a variable's earlier value on the first set() and writes it back in its
 * destructor; TempDir creates a randomly named directory and deletes it with its contents.
 */
#pragma once

// Environment variables and temporary folders for tests, restored and removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace sorrely::testing {

class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  ~ScopedEnv() {
    for (const auto &[name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Sets (or, for nullopt, unsets) a variable until the object dies.
  void set(const std::string &name, const std::optional<std::string> &value) {
    // Only the first call per name saves: with A=1 outside, set(A, 2) then set(A, 3) still
    // restores 1.
    if (saved_.count(name) == 0) {
      const char *old = std::getenv(name.c_str());
      // Copied before setenv can invalidate the pointer; nullopt records that the variable was
      // unset, which differs from empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("sorrely-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Filesystem errors go into ec and are ignored, since an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace sorrely::testing
