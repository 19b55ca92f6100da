#pragma once

// How the command line shows the start of a text.

#include <cstddef>
#include <string>

namespace sorrely::cli {

// The first `n` characters (code points) of well-formed UTF-8 text.
std::string first_chars(const std::string &text, std::size_t n);

// first_chars(text, n), then "..." when the text is longer.
std::string preview(const std::string &text, std::size_t n);

} // namespace sorrely::cli
