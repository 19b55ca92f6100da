#pragma once

// Strict UTF-8 <-> code points. Text enters the engine as UTF-8 bytes; every character count,
// every table lookup and every id works on code points, so text is decoded once at the edge and
// anything that is not well-formed UTF-8 is refused there (it must never reach the models).

#include <cstddef>
#include <string>
#include <string_view>

namespace sorrely::utf8 {

// The code points of `text`. Throws sorrely::ValueError naming the byte offset of the first
// ill-formed sequence: stray continuation bytes, truncated sequences, overlong forms, surrogates
// (U+D800..U+DFFF) and values above U+10FFFF are all refused.
std::u32string decode(std::string_view text);

// True when `text` is well-formed UTF-8 (the same rules as decode, without throwing).
bool is_valid(std::string_view text) noexcept;

// UTF-8 of a code point sequence. Code points must be valid scalar values (as decode yields).
std::string encode(std::u32string_view text);
void append(std::string &out, char32_t code_point);

// Number of code points of well-formed UTF-8; throws sorrely::ValueError like decode.
std::size_t length(std::string_view text);

} // namespace sorrely::utf8
