/*
 * Shortens UTF-8 text by code points, so that no multi-byte character is split.
 */
#include "text_preview.h"

#include "sorrely/text/utf8.h"

namespace sorrely::cli {

std::string first_chars(const std::string &text, std::size_t n) {
  const std::u32string points = utf8::decode(text);
  return utf8::encode(std::u32string_view(points).substr(0, n));
}

std::string preview(const std::string &text, std::size_t n) {
  const std::string start = first_chars(text, n);
  // Comparing byte sizes is enough: with well-formed text, the start is shorter only when
  // characters were dropped.
  return start.size() < text.size() ? start + "..." : start;
}

} // namespace sorrely::cli
