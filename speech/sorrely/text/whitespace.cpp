/*
 * Trims by narrowing a view, and calls text blank when trimming leaves nothing.
 */
#include "sorrely/text/whitespace.h"

#include "sorrely/text/utf8.h"
#include "tessra/white_space.h"

namespace sorrely {

std::u32string_view trim(std::u32string_view text) noexcept {
  std::size_t begin = 0, end = text.size();
  while (begin < end && tessra::is_white_space_or_separator(text[begin]))
    ++begin;
  // Stopping at begin leaves an empty view for all-white text and keeps end - 1 from wrapping.
  while (end > begin && tessra::is_white_space_or_separator(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  const std::u32string decoded = utf8::decode(text);
  return trim(decoded).empty();
}

} // namespace sorrely
