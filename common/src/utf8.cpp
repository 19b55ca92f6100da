/*
 * Reads and writes UTF-8 with one decoder: `next` judges the sequence at the front of the text,
 * and the scanning functions step forward by the length it returns. `first_invalid` and `decode`
 * stop at the first fault, while `lossy` replaces it and goes on. Since a faulty sequence still
 * has a length of at least 1, `lossy` reaches the end on any input. No state is kept between
 * calls.
 */
#include "tessra/utf8.h"

#include <cstdint>
#include <cstring>

namespace tessra::utf8 {

// Reads the first byte unconditionally, so callers must pass at least one byte.
Sequence next(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80)
    return {b0, 1};

  // Table 3-7: the second byte's range depends on the lead byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }

  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes.
  char32_t cp = b0 & (0x3F >> need);
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size())
      return {std::nullopt, i};
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    // The offending byte is left out of the length, since it may start a sequence itself: E2 82 41
    // gives length 2, and 41 is then read as "A".
    if (b < min || b > max)
      return {std::nullopt, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

std::size_t first_invalid(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    // Library files and other long texts are mostly ASCII: skip eight such bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the machine's byte
      // order.
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const Sequence seq = next(bytes.substr(i));
    if (!seq.code_point)
      return i;
    i += seq.length;
  }
  return std::string_view::npos;
}

bool is_valid(std::string_view bytes) noexcept {
  return first_invalid(bytes) == std::string_view::npos;
}

std::optional<std::u32string> decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence seq = next(bytes);
    if (!seq.code_point)
      return std::nullopt;
    out.push_back(*seq.code_point);
    bytes.remove_prefix(seq.length);
  }
  return out;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a stray byte grows from one byte to three.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence seq = next(bytes);
    if (seq.code_point) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

// The ranges pick the shortest form; U+20AC takes the three-byte branch and gives E2 82 AC.
// Surrogates are not checked for here.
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

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points)
    append(out, c);
  return out;
}

} // namespace tessra::utf8
