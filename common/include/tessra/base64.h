#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessra/result.h"

namespace tessra {

// Standard RFC 4648 alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, padding is required, and any
// character outside the alphabet (white space included) is an error naming its offset.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace tessra
