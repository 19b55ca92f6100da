/*
 * Compares two white space predicates over one table of code points, so that a range that is one
 * too wide or too narrow fails by name. The second predicate accepts what the first does plus
 * U+001C to U+001F.
 */
#include "tessra/white_space.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace tessra {
namespace {

// Every listed code point and the neighbours of each range: the two sets agree everywhere except
// on the four information separators.
TEST(WhiteSpace, EachSetIsExactlyItsListedCodePoints) {
  // Several invisible characters are deliberately in neither set, among them U+180E, U+200B,
  // U+2060 and U+FEFF, while U+0085 and U+00A0 are in both.
  const struct {
    char32_t c;
    bool unicode;
    bool with_separators;
  } cases[] = {
      {0x00, false, false},     {0x08, false, false},   {0x09, true, true},
      {0x0A, true, true},       {0x0B, true, true},     {0x0C, true, true},
      {0x0D, true, true},       {0x0E, false, false},   {0x1B, false, false},
      {0x1C, false, true},      {0x1D, false, true},    {0x1E, false, true},
      {0x1F, false, true},      {0x20, true, true},     {0x21, false, false},
      {0x84, false, false},     {0x85, true, true},     {0x86, false, false},
      {0x9F, false, false},     {0xA0, true, true},     {0xA1, false, false},
      {0x1680, true, true},     {0x180E, false, false}, {0x1FFF, false, false},
      {0x2000, true, true},     {0x2005, true, true},   {0x200A, true, true},
      {0x200B, false, false},   {0x200C, false, false}, {0x2027, false, false},
      {0x2028, true, true},     {0x2029, true, true},   {0x202A, false, false},
      {0x202F, true, true},     {0x205F, true, true},   {0x2060, false, false},
      {0x3000, true, true},     {0x3001, false, false}, {0xFEFF, false, false},
      {0x10FFFF, false, false},
  };
  for (const auto &c : cases) {
    // The cast makes the trace show a plain decimal number: 0x1680 appears as 5760.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_unicode_white_space(c.c), c.unicode);
    EXPECT_EQ(is_white_space_or_separator(c.c), c.with_separators);
  }
}

} // namespace
} // namespace tessra
