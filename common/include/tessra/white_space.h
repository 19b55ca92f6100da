#pragma once

// The two notions of white space in this repository. They differ on purpose, in four code
// points, and each caller keeps the one it was written for:
// - is_unicode_white_space: Unicode's White_Space property. The desktop trims the page's base64
//   audio text with it.
// - is_white_space_or_separator: that set plus the information separators U+001C..U+001F (file,
//   group, record and unit separator). The speech engine collapses, trims and splits text on it.
// Both are fixed lists rather than locale or Unicode-database lookups, so results never depend
// on the machine.

namespace tessra {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
  if (c <= 0x20)
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  if (c < 0x85)
    return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// is_unicode_white_space, and U+001C..U+001F.
constexpr bool is_white_space_or_separator(char32_t c) noexcept {
  return is_unicode_white_space(c) || (c >= 0x1C && c <= 0x1F);
}

} // namespace tessra
