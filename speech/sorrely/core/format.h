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

// Quoted items in brackets: ['€', '☺']. Each item is quoted by quote_text (sorrely/text/quote.h),
// so a control character shows as an escape (['\x00', '\n']) and never reaches the message as
// itself.
std::string quoted_list(const std::vector<std::string> &items);

// Digits grouped by three with commas: 132,300.
std::string group_thousands(std::int64_t value);

} // namespace sorrely
