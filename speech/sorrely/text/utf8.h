#pragma once

// Strict UTF-8 <-> code points. Text enters the engine as UTF-8 bytes; every character count,
// every table lookup and every id works on code points, so text is decoded once at the edge and
// anything that is not well-formed UTF-8 is refused there (it must never reach the models). The
// rules are the shared ones of tessra/utf8.h; this adds the engine's error.

#include <cstddef>
#include <string>
#include <string_view>

#include "tessra/utf8.h"

namespace sorrely::utf8 {

using tessra::utf8::append;
using tessra::utf8::encode;
using tessra::utf8::is_valid;

// The code points of `text`. Throws sorrely::ValueError naming the byte offset of the first
// ill-formed sequence.
std::u32string decode(std::string_view text);

// Number of code points of well-formed UTF-8; throws sorrely::ValueError like decode.
std::size_t length(std::string_view text);

} // namespace sorrely::utf8
