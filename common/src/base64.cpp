#include "tessra/base64.h"

#include <array>

namespace tessra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto &v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2)
      v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

namespace {

// The full validation, character by character; it also names the first fault. `clean` leading
// characters are already known to be in the alphabet (not padding), so the search for the first
// fault starts after them.
Result<std::vector<std::uint8_t>> decode_checked(std::string_view text, std::size_t clean = 0) {
  // Report the first character outside the alphabet before judging the length, so that
  // stray white space is named as such.
  std::size_t pad = 0;
  for (std::size_t i = clean; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      const bool in_last_two = i + 2 >= text.size() && text.size() % 4 == 0;
      if (!in_last_two || (i + 1 < text.size() && text[i + 1] != '=')) {
        return Unexpected(invalid_symbol(c, i));
      }
      ++pad;
    } else if (kTable[static_cast<unsigned char>(c)] < 0) {
      return Unexpected(invalid_symbol(c, i));
    } else if (pad > 0) {
      return Unexpected(invalid_symbol(text[i - 1], i - 1));
    }
  }
  if (text.size() % 4 != 0) {
    return Unexpected("Invalid input length " + std::to_string(text.size()) + ".");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int valid = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      v <<= 6;
      if (c != '=') {
        v |= static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(c)]);
        ++valid;
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (valid > 2)
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (valid > 3)
      bytes.push_back(static_cast<std::uint8_t>(v));
    // Bits below the last full byte must be zero (canonical encoding).
    if ((valid == 2 && (v & 0xFFFF)) || (valid == 3 && (v & 0xFF))) {
      return Unexpected("Invalid last symbol " +
                        std::to_string(static_cast<unsigned char>(text[i + valid - 1])) +
                        ", offset " + std::to_string(i + valid - 1) + ".");
    }
  }
  return bytes;
}

} // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Fast path for well-formed text (whole audio files pass through here): four table lookups
  // per quad and one combined validity test. Anything unusual goes to decode_checked, which
  // also words the error.
  if (text.empty() || text.size() % 4 != 0)
    return decode_checked(text);
  const auto at = [&](std::size_t i) { return kTable[static_cast<unsigned char>(text[i])]; };
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  std::uint8_t *out = bytes.data();
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if ((a | b | c | d) < 0)
      return decode_checked(text, i);
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
    out += 3;
  }
  // The last quad may carry padding: "xx==" or "xxx=", with the unused bits zero.
  const int a = at(last), b = at(last + 1);
  const bool pad3 = text[last + 3] == '=';
  const bool pad2 = pad3 && text[last + 2] == '=';
  const int c = pad2 ? 0 : at(last + 2);
  const int d = pad3 ? 0 : at(last + 3);
  if ((a | b | c | d) < 0 || (pad2 && (b & 0x0F)) || (pad3 && !pad2 && (c & 0x03))) {
    return decode_checked(text, last);
  }
  const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
  out[0] = static_cast<std::uint8_t>(v >> 16);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v);
  bytes.resize(bytes.size() - (pad2 ? 2 : pad3 ? 1 : 0));
  return bytes;
}

} // namespace tessra
