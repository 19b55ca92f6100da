/*
 * Checks UTF-8 decoding, encoding, validation and length at the edges of the encoding, and then
 * the white-space helpers built on code points. Well-formed rows must survive a round trip through
 * decode and encode. Ill-formed rows must be refused by is_valid, decode and length alike.
 */
#include "sorrely/text/utf8.h"

#include <gtest/gtest.h>

#include "sorrely/base/errors.h"
#include "sorrely/text/whitespace.h"

namespace sorrely {
namespace {

struct ValidCase {
  std::string bytes;
  std::u32string code_points;
};

TEST(Utf8, DecodesWellFormedTextToCodePointsAndBack) {
  // Strings with an embedded NUL are given an explicit length, because construction from a plain
  // literal would stop at the NUL.
  const ValidCase cases[] = {
      {"", U""},
      {"plain ASCII", U"plain ASCII"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"\xC2\x80", U"\u0080"}, // smallest two-byte form
      {"caf\xC3\xA9", U"caf\u00E9"},
      {"\xE0\xA0\x80", U"\u0800"}, // smallest three-byte form
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xED\x9F\xBF", U"\uD7FF"}, // just below the surrogates
      {"\xEE\x80\x80", U"\uE000"}, // just above them
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"}, // greatest scalar value
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_TRUE(utf8::is_valid(c.bytes));
    EXPECT_EQ(utf8::decode(c.bytes), c.code_points);
    // length counts code points, not bytes: U+1F600 takes four bytes and counts as one.
    EXPECT_EQ(utf8::length(c.bytes), c.code_points.size());
    EXPECT_EQ(utf8::encode(c.code_points), c.bytes);
  }
}

struct InvalidCase {
  const char *what;
  std::string bytes;
  // Where the ill-formed sequence starts, not where it breaks off: "euro \xE2\x82" gives 5, the
  // position of E2, although the text ends at 7.
  std::size_t offset;
};

TEST(Utf8, RefusesIllFormedSequencesNamingTheOffset) {
  const InvalidCase cases[] = {
      {"stray continuation byte", "ab\x80", 2},
      {"overlong two-byte NUL", "\xC0\x80", 0},
      {"overlong two-byte form", "\xC1\xBF", 0},
      {"overlong three-byte form", "x\xE0\x9F\xBF", 1},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", 0},
      {"high surrogate", "\xED\xA0\x80", 0},
      {"low surrogate", "\xED\xBF\xBF", 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"byte FF", "ok\xFF", 2},
      {"truncated at the end", "euro \xE2\x82", 5},
      {"continuation replaced by ASCII", "\xE2\x82x", 0},
      {"four-byte form missing its last byte", "\xF0\x9F\x98 ", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(utf8::is_valid(c.bytes));
    try {
      utf8::decode(c.bytes);
      ADD_FAILURE() << "decode accepted ill-formed input";
    } catch (const ValueError &e) {
      // Only the offset part of the message is pinned, so the rest of the wording may change.
      EXPECT_NE(std::string(e.what()).find("at offset " + std::to_string(c.offset)),
                std::string::npos)
          << e.what();
    }
    EXPECT_THROW(utf8::length(c.bytes), ValueError);
  }
}

TEST(Whitespace, TrimAndBlank) {
  // Only the ends are trimmed; the space between a and b stays.
  EXPECT_EQ(trim(U"\u3000 \t a b \n\u00A0"), U"a b");
  EXPECT_EQ(trim(U" \u2028 "), U"");
  EXPECT_EQ(trim(U"\u001F a\u001C"), U"a"); // the information separators count too
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\xE3\x80\x80")); // ends in U+3000
  EXPECT_FALSE(is_blank(" \xE2\x80\x8B "));     // U+200B is not white space
  // Ill-formed input raises an error instead of counting as either blank or not blank.
  EXPECT_THROW(is_blank(" \xC3"), ValueError);
}

} // namespace
} // namespace sorrely
