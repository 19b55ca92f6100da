/*
 * Builds the text of numbers, shapes and durations for messages; each function depends on its
 * argument alone.
 */
#include "sorrely/core/format.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sorrely {

std::string py_float(double value) {
  std::string s = fmt::format("{}", value);
  // fmt prints 2.0 as "2", which has none of these characters and gains ".0"; "1e+16" has an "e"
  // and stays.
  if (s.find_first_of(".eEn") == std::string::npos)
    s += ".0"; // "n": inf and nan
  return s;
}

std::string py_shape(const std::vector<std::int64_t> &shape) {
  if (shape.size() == 1)
    return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

std::string format_duration(double seconds) {
  if (seconds < 60)
    return fmt::format("{:.2f}s", seconds);
  if (seconds < 3600) {
    const double minutes = std::floor(seconds / 60);
    return fmt::format("{}m {:.0f}s", static_cast<long long>(minutes), seconds - minutes * 60);
  }
  // Leftover seconds are dropped: 3930 gives 1 hour, then floor(330 / 60) = 5, so "1h 5m".
  const double hours = std::floor(seconds / 3600);
  const double minutes = std::floor((seconds - hours * 3600) / 60);
  return fmt::format("{}h {}m", static_cast<long long>(hours), static_cast<long long>(minutes));
}

std::string group_thousands(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 132300 at i = 3. Testing i keeps
    // one from leading.
    if (i && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

} // namespace sorrely
