#pragma once

// Small helpers of the engine package.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace sorrely {

// The first max_len characters (code points) of text, each character other than an ASCII letter,
// digit, "_" or "-" replaced by "_".
std::string sanitize_filename(const std::string &text, std::size_t max_len = 50);

// A timing scope: logs "{name}..." when it starts and "{name} completed in {s}s" when the scope
// ends normally (not while an exception unwinds it); both only when verbose. Logger
// "sorrely.utils", information level.
class Timer {
public:
  explicit Timer(std::string name, bool verbose = true);
  ~Timer();
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

private:
  std::string name_;
  bool verbose_;
  int uncaught_at_start_;
  std::chrono::steady_clock::time_point start_;
};

// `auto t = timer("Loading model");`
[[nodiscard]] inline Timer timer(std::string name, bool verbose = true) {
  return Timer(std::move(name), verbose);
}

// "1.23s" below a minute, "2m 30s" below an hour, "1h 5m" above.
std::string format_duration(double seconds);

// Seconds of audio in `samples` samples at `sample_rate` Hz.
double get_audio_duration(std::int64_t samples, int sample_rate);

// Creates the folder (and its parents) when missing; returns its absolute path.
std::filesystem::path ensure_dir(const std::filesystem::path &path);

} // namespace sorrely
