/*
 * Gives tests a fake opener, small file helpers and a bounded polling loop. The opener keeps its
 * recorded targets and its planned failure under one mutex, so one thread can call it while
 * another reads the records. Scripts go through the plain file writer before they are made
 * executable.
 */
#pragma once

// Helpers shared by the desktop shell's tests.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/opener.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace fernwick::test {

using tessra::test::ScopedEnv;
using tessra::test::TempDir;

// Records what would have been opened instead of opening it.
class RecordingOpener final : public platform::Opener {
public:
  Result<void> open_detached(const std::string &target) override {
    std::lock_guard lock(mutex_);
    detached_.push_back(target);
    return {};
  }
  Result<void> open_and_wait(const std::string &target) override {
    std::lock_guard lock(mutex_);
    waited_.push_back(target);
    // The target is already recorded here, so a call set up to fail still shows in waited(). The
    // failure stays set for later calls.
    if (fail_with_)
      return Unexpected(*fail_with_);
    return {};
  }
  std::vector<std::string> detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  std::vector<std::string> waited() const {
    std::lock_guard lock(mutex_);
    return waited_;
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> detached_, waited_;
  std::optional<std::string> fail_with_;
};

inline void write_file(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text can be read or run on
  // return.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_script(const std::filesystem::path &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Polls until `done()` or the time-out; returns the last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a zero time-out checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace fernwick::test
