#include "tessra/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace tessra {
namespace {

TEST(AsciiLower, OnlyTheLettersAToZChange) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"LocalHost:8080", "localhost:8080"},
      {"[::1]", "[::1]"},
      // the neighbours of both ranges in the ASCII table
      {"@AZ[`az{", "@az[`az{"},
      // UTF-8 and single high bytes (a Latin-1 capital) are not letters here
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},
      {"\xC9", "\xC9"},
      // a NUL inside is kept, and so is what follows it
      {"A\0B"s, "a\0b"s},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ascii_lower(c.text), c.expected) << c.text;
}

} // namespace
} // namespace tessra
