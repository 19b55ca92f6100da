// The voice listing and its `limit`.

#include <gtest/gtest.h>

#include "sorrely/openai/voice_listing.h"

namespace sorrely::openai {
namespace {

// The alias table is fixed when it is parsed, while the listing is given the styles separately, so
// a clash is settled at listing time: "calm" must appear once, as the style.
TEST(VoiceListing, VoicesThenImportedStylesThenAliases) {
  const VoiceMap aliases =
      VoiceMap::parse(R"j({"alloy": "F1", "calm": "M1", "deep": "M1"})j", {"F1", "M1"}, "test");
  // "calm" became an imported style after start: the style is listed, its alias is not.
  const auto listing = voices_listing({"F1", "M1"}, {"calm", "warm"}, aliases);
  EXPECT_EQ(listing.dump(), R"j({"voices":[{"id":"F1","name":"F1"},{"id":"M1","name":"M1"},)j"
                            R"j({"id":"calm","name":"calm"},{"id":"warm","name":"warm"},)j"
                            R"j({"id":"alloy","name":"alloy (F1)"},)j"
                            R"j({"id":"deep","name":"deep (M1)"}]})j");
  // The limit counts over the joined list: two voices and one style fill the 3 places, so no alias
  // is shown.
  EXPECT_EQ(voices_listing({"F1", "M1"}, {"calm"}, aliases, 3).dump(),
            R"j({"voices":[{"id":"F1","name":"F1"},{"id":"M1","name":"M1"},)j"
            R"j({"id":"calm","name":"calm"}]})j");
  // With F1 as the only voice, alloy is the one default alias left, and a limit above the number
  // of entries changes nothing.
  EXPECT_EQ(voices_listing({"F1"}, {}, VoiceMap::defaults({"F1"}), 100).dump(),
            R"j({"voices":[{"id":"F1","name":"F1"},{"id":"alloy","name":"alloy (F1)"}]})j");
}

TEST(VoiceListing, LimitIsAWholeNumberFromOneToTheMaximum) {
  struct Good {
    const char *value;
    std::size_t limit;
  };
  // Leading zeros do not count towards the length, so the last value is read as 1000 although it
  // is much longer than four characters.
  for (const Good g : {Good{"1", 1}, Good{"100", 100}, Good{"1000", 1000}, Good{"007", 7},
                       Good{"0000000000000000000000000001000", 1000}}) {
    EXPECT_EQ(parse_voice_limit(g.value), g.limit) << g.value;
  }
  // 18446744073709551617 is 2^64 + 1, which would wrap round to 1 in a 64-bit size_t. The two-byte
  // "1\0" would read as 1 if it were cut at its NUL.
  const std::string bad[] = {"",
                             "0",
                             "000",
                             "-1",
                             "+5",
                             "1001",
                             "99999",
                             "18446744073709551617",
                             "1e2",
                             "10.0",
                             " 10",
                             "10 ",
                             "abc",
                             "0x10",
                             "1,000",
                             std::string("1\0", 2),
                             "\xEF\xBC\x91"};
  for (const std::string &value : bad) {
    try {
      parse_voice_limit(value);
      ADD_FAILURE() << "accepted " << value;
    } catch (const InvalidLimit &e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the quoted value after it differs by row.
      EXPECT_EQ(std::string(e.what()).rfind("limit must be a whole number from 1 to 1000, got ", 0),
                0u)
          << e.what();
    }
  }
  try {
    parse_voice_limit(std::string("-1\n", 3));
  } catch (const InvalidLimit &e) {
    // The newline must come out as a backslash and an n, which keeps the message on one line.
    EXPECT_STREQ(e.what(), "limit must be a whole number from 1 to 1000, got '-1\\n'");
  }
}

} // namespace
} // namespace sorrely::openai
