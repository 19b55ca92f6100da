#pragma once

// How the command line shows the start of a text and lists of characters.

#include <cstddef>
#include <string>
#include <vector>

namespace sorrely::cli {

// The first `n` characters (code points) of well-formed UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n);

// Python-style list text of the items: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace sorrely::cli
