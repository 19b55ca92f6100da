/*
 * Checks that validation, lossy repair, strict decoding and the search for the first fault all
 * agree on what counts as UTF-8, and that encoding reverses decoding. The inputs sit on the edges
 * of the format, where a wrong range check would show.
 */
#include "tessra/utf8.h"

#include <gtest/gtest.h>

namespace tessra::utf8 {
namespace {

struct Utf8Case {
  const char *name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

// U+FFFD, the replacement character, in its three-byte form.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Text, ValidatesAndReplacesMaximalSubparts) {
  // One replacement stands for the longest start of a valid form. E2 82 could have continued, so
  // both bytes share one; after ED only 80 to 9F may follow, so ED A0 80 falls apart into three.
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "library.json", true, "library.json"},
      {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7"},
      {"stray continuation", "a\x80z", false, "a" + kReplacement + "z"},
      {"lone lead byte at end", "a\xC3", false, "a" + kReplacement},
      {"truncated three-byte form is one subpart", "\xE2\x82z", false, kReplacement + "z"},
      {"overlong two-byte form", "\xC0\xAF", false, kReplacement + kReplacement},
      {"overlong three-byte form", "\xE0\x80\x80", false,
       kReplacement + kReplacement + kReplacement},
      {"surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"invalid lead byte", "\xFF", false, kReplacement},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    EXPECT_EQ(lossy(c.bytes), c.lossy);
    EXPECT_EQ(decode(c.bytes).has_value(), c.valid);
    EXPECT_EQ(first_invalid(c.bytes) == std::string_view::npos, c.valid);
  }
}

TEST(Utf8Text, DecodesToCodePointsAndEncodesBack) {
  // The first and last code points of the encoded lengths, and the last one before the surrogates.
  // The length 3 keeps the text after the NUL.
  const struct {
    std::string bytes;
    std::u32string code_points;
  } cases[] = {
      {"", U""},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"\xC2\x80", U"\u0080"},
      {"\xDF\xBF", U"\u07FF"},
      {"\xE0\xA0\x80", U"\u0800"},
      {"\xED\x9F\xBF", U"\uD7FF"},
      {"\xEF\xBF\xBD", U"\uFFFD"},
      {"\xF0\x90\x80\x80", U"\U00010000"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode(c.bytes), c.code_points);
    EXPECT_EQ(encode(c.code_points), c.bytes);
  }
}

TEST(Utf8Text, FirstInvalidNamesTheStartOfTheBadSequence) {
  // The offset is where the sequence starts, not the byte that breaks it: E0 needs A0 to BF next,
  // so "x\xE0\x9F\xBF" names 1, not 2.
  const struct {
    std::string bytes;
    std::size_t offset;
  } cases[] = {
      {"ab\x80", 2},
      {"x\xE0\x9F\xBF", 1},
      {"euro \xE2\x82", 5},
      {"\xC3\xA9\xFF", 2},
  };
  for (const auto &c : cases)
    EXPECT_EQ(first_invalid(c.bytes), c.offset) << c.bytes;

  // Long ASCII runs with the fault, or a valid multi-byte form, at every place in the text.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    // The 48 bytes leave room behind the last place, 39, for a two-byte replacement that keeps the
    // length.
    std::string text(48, 'a');
    text[at] = '\x80';
    EXPECT_EQ(first_invalid(text), at);
    text.replace(at, 2, "\xC3\xA9");
    EXPECT_EQ(first_invalid(text), std::string_view::npos);
    // E2 82 now lacks its third byte because an 'a' follows, so the fault is back at the same
    // place.
    text.replace(at, 2, "\xE2\x82");
    EXPECT_EQ(first_invalid(text), at);
  }
}

} // namespace
} // namespace tessra::utf8
