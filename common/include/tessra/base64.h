#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessra {

// Standard RFC 4648 alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

struct Base64Result {
  std::vector<std::uint8_t> bytes;
  std::string error; // empty on success
  bool ok() const { return error.empty(); }
};

// Strict decoding: the length must be a multiple of four, padding is required, and any
// character outside the alphabet (white space included) is an error naming its offset.
Base64Result base64_decode(std::string_view text);

} // namespace tessra
