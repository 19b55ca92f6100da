#pragma once

// How the engine writes numbers, shapes and lists inside its user-facing messages.

#include <cstdint>
#include <string>
#include <vector>

namespace sorrely {

// Shortest round-trip form that always shows it is a fraction: 2.0, 0.7, -0.5, 1e+16, nan.
std::string py_float(double value);

// A shape as a parenthesised tuple: (1, 5000), (5000,), ().
std::string py_shape(const std::vector<std::int64_t> &shape);

// "1.23s" below a minute, "2m 30s" below an hour, "1h 5m" above.
std::string format_duration(double seconds);

// Digits grouped by three with commas: 132,300.
std::string group_thousands(std::int64_t value);

} // namespace sorrely
