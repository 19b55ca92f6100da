#include "library_file/utf8_text.h"

#include <cstddef>

namespace fernwick::library_file {
namespace {

// Length of the well-formed sequence at the start of `s` (ok) or of the maximal ill-formed
// subpart to replace (not ok); never 0 for a non-empty input.
struct Sequence {
  bool ok;
  std::size_t length;
};

Sequence next_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80)
    return {true, 1};

  // Table 3-7 of the Unicode standard: the second byte's range depends on the lead byte.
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
    return {false, 1};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size())
      return {false, i};
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max)
      return {false, i};
  }
  return {true, need + 1};
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence seq = next_sequence(bytes);
    if (!seq.ok)
      return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence seq = next_sequence(bytes);
    if (seq.ok) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

} // namespace fernwick::library_file
