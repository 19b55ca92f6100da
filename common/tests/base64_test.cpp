/*
 * Pins down a strict base64 codec: known vectors and all 256 byte values survive a round trip, any
 * spelling but the canonical one is refused, and the error text names the faulty symbol by its
 * character code and offset.
 */
#include "tessra/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char *, const char *> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[plain, encoded] : cases) {
    EXPECT_EQ(tessra::base64_encode(std::string_view(plain)), encoded);
    const auto d = tessra::base64_decode(encoded);
    ASSERT_TRUE(d) << encoded << ": " << d.error();
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<std::uint8_t>(i);
  const auto d = tessra::base64_decode(tessra::base64_encode(all));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, all);
}

// Each byte string has one accepted spelling. "Zg==" is "f"; 'h' has the value 33 (100001), which
// sets one of the four low bits that a single byte leaves over, so "Zh==" is refused.
TEST(Base64, RejectsNonCanonicalInput) {
  const char *bad[] = {
      "Zg",         // padding required
      "Zg=",        // wrong length
      "Zm9v\nYmFy", // inner line break
      "Zm9v YmFy",  // inner space
      "Zm9v*mFy",   // outside the alphabet
      "Z===",       // too much padding
      "Zg==Zg==",   // padding in the middle
      "Zh==",       // trailing bits set
      "Zm9=Yg==",
  };
  for (const char *text : bad) {
    EXPECT_FALSE(tessra::base64_decode(text)) << text;
  }
}

TEST(Base64, LongInputDecodesAndNamesTheFirstFaultWherever) {
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "Zm9vYmFy";
  const auto d = tessra::base64_decode(text + "Zm8=");
  ASSERT_TRUE(d) << d.error();
  // 800 symbols give 600 bytes, and "Zm8=" adds the two bytes of "fo".
  EXPECT_EQ(d->size(), 602u);
  EXPECT_EQ(d->back(), 'o');

  // Offsets count from the start of the whole input, so a fault in the group appended to the 800
  // symbols lies at 800 to 803. "Zm9=" is judged by its place: at the end the '9' (code 57) has
  // leftover bits set, but further inside the padding itself (code 61) is the fault.
  const std::pair<std::string, std::string> faults[] = {
      {text.substr(0, 401) + "*" + text.substr(402), "Invalid symbol 42, offset 401."},
      {text.substr(0, 400) + "Zg==" + text.substr(404), "Invalid symbol 61, offset 402."},
      {text + "Zh==", "Invalid last symbol 104, offset 801."},
      {text + "Zm9=", "Invalid last symbol 57, offset 802."},
      {text + "Zm=v", "Invalid symbol 61, offset 802."},
      {"Z*" + text.substr(2), "Invalid symbol 42, offset 1."},
      {text + "Zm9*", "Invalid symbol 42, offset 803."},
      {text.substr(0, 396) + "Zm9=" + text.substr(400), "Invalid symbol 61, offset 399."},
  };
  for (const auto &[input, error] : faults) {
    const auto bad = tessra::base64_decode(input);
    ASSERT_FALSE(bad) << error;
    EXPECT_EQ(bad.error(), error);
  }
}

} // namespace
