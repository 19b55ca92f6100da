/*
 * Cleans text into ASCII file names, times and logs a scope, formats seconds for people, computes
 * audio length and creates folders. The free functions keep no state between calls. A Timer
 * carries its state from the constructor, which notes the start time and the exceptions in flight,
 * to the destructor, which compares against both.
 */
#include "sorrely/core/utils.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/text/utf8.h"

namespace sorrely {
namespace fs = std::filesystem;

// Each code point yields exactly one ASCII byte, so max_len bounds the bytes of the result too:
// "é.b" becomes "__b".
std::string sanitize_filename(const std::string &text, std::size_t max_len) {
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

Timer::Timer(std::string name, bool verbose)
    : name_(std::move(name)), verbose_(verbose), uncaught_at_start_(std::uncaught_exceptions()),
      start_(std::chrono::steady_clock::now()) {
  if (verbose_)
    get_logger("utils")->info("{}...", name_);
}

// Comparing counts, not just testing for an exception in flight, lets a Timer created by cleanup
// code during unwinding still log its own normal end.
Timer::~Timer() {
  // Unwinding because the timed work failed: no completion line.
  if (!verbose_ || std::uncaught_exceptions() > uncaught_at_start_)
    return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  try {
    get_logger("utils")->info("{} completed in {:.2f}s", name_, elapsed.count());
  } catch (...) {
    // Logging must not escape a destructor.
  }
}

std::string format_duration(double seconds) {
  if (seconds < 60)
    return fmt::format("{:.2f}s", seconds);
  if (seconds < 3600) {
    // 200 s gives floor(3.33) = 3 minutes and 200 - 180 = 20 seconds: "3m 20s".
    const double minutes = std::floor(seconds / 60);
    return fmt::format("{}m {:.0f}s", static_cast<long long>(minutes), seconds - minutes * 60);
  }
  const double hours = std::floor(seconds / 3600);
  const double minutes = std::floor((seconds - hours * 3600) / 60);
  return fmt::format("{}h {}m", static_cast<long long>(hours), static_cast<long long>(minutes));
}

double get_audio_duration(std::int64_t samples, int sample_rate) {
  if (sample_rate <= 0) {
    throw ValueError(fmt::format("sample_rate must be positive, got {}", sample_rate));
  }
  return static_cast<double>(samples) / sample_rate;
}

fs::path ensure_dir(const fs::path &path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    // With ec clear and still no folder at the path, something else holds the name, hence the
    // fixed reason.
    const std::string reason = ec ? ec.message() : "a file of that name exists";
    if (ec == std::errc::permission_denied) {
      throw PermissionError(fmt::format("Cannot create directory {}: {}", path.string(), reason));
    }
    throw RuntimeError(fmt::format("Cannot create directory {}: {}", path.string(), reason));
  }
  return fs::absolute(path);
}

} // namespace sorrely
