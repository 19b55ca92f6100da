#pragma once

// The engine's one notion of white space, shared by the text preprocessor (collapsing and
// trimming) and the chunker (paragraphs and sentence breaks). It is a fixed list of code points
// rather than a locale or Unicode-property test, so results never depend on the machine.

#include <string>
#include <string_view>

namespace sorrely {

// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_whitespace(char32_t c) noexcept {
  if (c <= 0x20)
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85)
    return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without white space at either end.
std::u32string_view trim(std::u32string_view text) noexcept;

// True when UTF-8 `text` is empty or white space only. Throws sorrely::ValueError on ill-formed
// UTF-8.
bool is_blank(std::string_view text);

} // namespace sorrely
