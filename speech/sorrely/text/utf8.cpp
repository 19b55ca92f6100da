#include "sorrely/text/utf8.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"

namespace sorrely::utf8 {
namespace {

constexpr std::size_t kInvalid = 0;

// Decodes the sequence starting at text[i]; returns its byte length, or kInvalid. The accepted
// forms are exactly the well-formed byte sequences of the Unicode standard (table 3-7), which
// rules out overlongs, surrogates and values above U+10FFFF by the ranges of the second byte.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t &out) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() - i < len)
    return kInvalid;
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi)
    return kInvalid;
  char32_t cp = b0 & (0x7F >> len);
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80)
      return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

[[noreturn]] void fail(std::string_view text, std::size_t offset) {
  throw ValueError(fmt::format("Text is not valid UTF-8: invalid byte 0x{:02X} at offset {}",
                               static_cast<unsigned char>(text[offset]), offset));
}

} // namespace

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode_one(text, i, cp);
    if (n == kInvalid)
      fail(text, i);
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool is_valid(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode_one(text, i, cp);
    if (n == kInvalid)
      return false;
    i += n;
  }
  return true;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    const std::size_t n = decode_one(text, i, cp);
    if (n == kInvalid)
      fail(text, i);
    i += n;
  }
  return count;
}

void append(std::string &out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text)
    append(out, c);
  return out;
}

} // namespace sorrely::utf8
