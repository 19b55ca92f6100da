/*
 * Trims white space from request text, choosing the method by whether the bytes are valid UTF-8.
 */
#include "sorrely/server/api/text_util.h"

#include "sorrely/text/utf8.h"
#include "sorrely/text/whitespace.h"

namespace sorrely::server {

std::string trim_text(std::string_view text) {
  if (utf8::is_valid(text)) {
    const std::u32string decoded = utf8::decode(text);
    return utf8::encode(trim(decoded));
  }
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  // Without this, text of nothing but white space would pass npos to substr, which throws.
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\n\v\f\r");
  return std::string(text.substr(first, last - first + 1));
}

} // namespace sorrely::server
