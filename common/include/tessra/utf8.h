#pragma once

// Well-formed UTF-8, as the Unicode standard defines it (table 3-7): overlong forms, surrogates
// (U+D800..U+DFFF), values above U+10FFFF, stray continuation bytes and truncated sequences are
// all ill-formed. Both programs read outside text through these functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessra::utf8 {

// The sequence at the start of a non-empty `bytes`: its code point and byte length when it is
// well-formed; otherwise no code point and the length of the maximal ill-formed subpart (never 0).
struct Sequence {
  std::optional<char32_t> code_point;
  std::size_t length = 0;
};
Sequence next(std::string_view bytes) noexcept;

// The byte offset of the first ill-formed sequence, or std::string_view::npos when there is none.
std::size_t first_invalid(std::string_view bytes) noexcept;

bool is_valid(std::string_view bytes) noexcept;

// The code points of `bytes`, or nothing when it is not well-formed (first_invalid says where).
std::optional<std::u32string> decode(std::string_view bytes);

// Every maximal ill-formed subpart replaced with U+FFFD, as the Unicode standard recommends, so
// that text with stray bytes still shows as readable text.
std::string lossy(std::string_view bytes);

// UTF-8 of code points, which must be valid scalar values (as decode yields).
void append(std::string &out, char32_t code_point);
std::string encode(std::u32string_view code_points);

} // namespace tessra::utf8
