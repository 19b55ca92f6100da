/*
 * Turns ill-formed UTF-8 reported by the shared decoder into a ValueError that names the byte and
 * its offset.
 */
#include "sorrely/text/utf8.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"

namespace sorrely::utf8 {
namespace {

[[noreturn]] void fail(std::string_view text, std::size_t offset) {
  throw ValueError(fmt::format("Text is not valid UTF-8: invalid byte 0x{:02X} at offset {}",
                               static_cast<unsigned char>(text[offset]), offset));
}

} // namespace

std::u32string decode(std::string_view text) {
  auto points = tessra::utf8::decode(text);
  if (!points)
    fail(text, tessra::utf8::first_invalid(text));
  return std::move(*points);
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  // Here i stays at the start of a sequence, so a two-byte "é" moves it by 2 but adds 1 to count.
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto seq = tessra::utf8::next(text.substr(i));
    if (!seq.code_point)
      fail(text, i);
    i += seq.length;
  }
  return count;
}

} // namespace sorrely::utf8
