#pragma once

// Trimming and blank tests with the engine's one notion of white space,
// tessra::is_white_space_or_separator, which the text preprocessor (collapsing and trimming) and
// the chunker (paragraphs and sentence breaks) share.

#include <string>
#include <string_view>

#include "tessra/white_space.h"

namespace sorrely {

// `text` without white space at either end.
std::u32string_view trim(std::u32string_view text) noexcept;

// True when UTF-8 `text` is empty or white space only. Throws sorrely::ValueError on ill-formed
// UTF-8.
bool is_blank(std::string_view text);

} // namespace sorrely
