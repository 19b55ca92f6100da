#include "sorrely/progress/progress_text.h"

#include <cmath>

#include <fmt/format.h>

namespace sorrely::progress {
namespace {

// Below this much time or data a rate says more about start-up than about the transfer.
constexpr double kLeastSecondsForRate = 0.2;

std::optional<double> rate_of(const FileState &s) {
  if (s.seconds < kLeastSecondsForRate || s.bytes_done == 0)
    return std::nullopt;
  return static_cast<double>(s.bytes_done) / s.seconds;
}

std::string position(const FileState &s) {
  return fmt::format("[{}/{}] {}", s.index + 1, s.count, s.file);
}

} // namespace

std::string format_bytes(std::uint64_t bytes) {
  static constexpr const char *kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1000)
    return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // 999.96 kB would print as "1000.0 kB": move up a unit before rounding shows it.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_rate(double bytes_per_second) {
  if (!std::isfinite(bytes_per_second) || bytes_per_second < 0)
    bytes_per_second = 0;
  return format_bytes(static_cast<std::uint64_t>(std::llround(bytes_per_second))) + "/s";
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0)
    seconds = 0;
  if (seconds < 59.95)
    return fmt::format("{:.1f} s", seconds);
  // Beyond a century the number says nothing more; it only has to stay a number.
  const auto total = static_cast<std::uint64_t>(std::llround(std::min(seconds, 3.2e9)));
  const std::uint64_t hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
  if (hours > 0)
    return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{}:{:02}", minutes, secs);
}

std::string file_progress_line(const FileState &s) {
  std::string line = position(s) + "  " + format_bytes(s.bytes_done);
  const auto rate = rate_of(s);
  if (s.bytes_total) {
    const std::uint64_t total = *s.bytes_total;
    const double fraction =
        total == 0 ? 1.0 : std::min(1.0, static_cast<double>(s.bytes_done) / total);
    line += fmt::format(" / {}  {}%", format_bytes(total),
                        static_cast<int>(std::floor(fraction * 100.0)));
    if (rate) {
      const double left = total > s.bytes_done ? (total - s.bytes_done) / *rate : 0.0;
      line += fmt::format("  {}  {} left", format_rate(*rate), format_duration(left));
    }
  } else if (rate) {
    line += "  " + format_rate(*rate);
  }
  return line;
}

std::string file_done_line(const FileState &s) {
  std::string line = fmt::format("{}  {} in {}", position(s), format_bytes(s.bytes_done),
                                 format_duration(s.seconds));
  if (const auto rate = rate_of(s))
    line += fmt::format(" ({})", format_rate(*rate));
  return line;
}

std::string listing_line(std::size_t count) {
  return fmt::format("Downloading {} file{}", count, count == 1 ? "" : "s");
}

std::string summary_line(std::size_t files, std::uint64_t bytes, double seconds) {
  return fmt::format("Downloaded {} file{}, {} in {}", files, files == 1 ? "" : "s",
                     format_bytes(bytes), format_duration(seconds));
}

} // namespace sorrely::progress
