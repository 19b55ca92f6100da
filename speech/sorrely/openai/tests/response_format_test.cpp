// The profile's response formats: mp3 by default, every codec format, the long refusal.

#include <gtest/gtest.h>

#include "sorrely/openai/response_format.h"

namespace sorrely::openai {
namespace {

using codec::Format;

// One table checks both steps, from the value to a format and from the format to its media type,
// and each of the six formats appears in it.
TEST(ProfileFormat, NamesDefaultAndMediaTypes) {
  struct Case {
    std::optional<std::string> value;
    Format format;
    const char *media_type;
  };
  const Case cases[] = {
      {std::nullopt, Format::kMp3, "audio/mpeg"},
      {"", Format::kMp3, "audio/mpeg"},
      {"mp3", Format::kMp3, "audio/mpeg"},
      {" MP3 ", Format::kMp3, "audio/mpeg"},
      {"\xC2\xA0opus\t", Format::kOpus, "audio/opus"}, // a no-break space is white space too
      {"Opus", Format::kOpus, "audio/opus"},
      {"pcm", Format::kPcm, "audio/pcm"},
      {"mp3\n", Format::kMp3, "audio/mpeg"},
      {"wav", Format::kWav, "audio/wav"},
      {"FLAC", Format::kFlac, "audio/flac"},
      {"ogg", Format::kOgg, "audio/ogg"},
  };
  for (const Case &c : cases) {
    // An absent value is traced as "(absent)", which keeps it apart from the row with an empty
    // string.
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(profile_format(c.value), c.format);
    EXPECT_EQ(media_type(c.format), c.media_type);
  }
}

TEST(ProfileFormat, OthersAreRefusedWithTheListOfWhatTheProfileOffers) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // The explicit length 4 keeps the NUL in the string. A plain literal would end before it,
  // leaving "mp3", which is accepted.
  const Case cases[] = {
      {"aac", "'aac'"},
      {"AAC ", "'AAC '"},
      {"m4a", "'m4a'"},
      {"vorbis", "'vorbis'"},
      {"mp 3", "'mp 3'"},
      {"mp3\x01", "'mp3\\x01'"},
      {std::string("mp3\0", 4), "'mp3\\x00'"},
      {"mp3\xFF", "'mp3\\xff'"},
  };
  for (const Case &c : cases) {
    try {
      profile_format(c.value);
      // Reached only when nothing was thrown; without it an accepted value would pass unnoticed.
      ADD_FAILURE() << "accepted " << c.shown;
    } catch (const UnsupportedProfileFormat &e) {
      // The exception keeps the raw bytes, while its message shows them quoted and escaped, so the
      // two are checked apart.
      EXPECT_EQ(e.value(), c.value);
      EXPECT_EQ(std::string(e.what()),
                "unsupported response_format " + c.shown +
                    "; set response_format to one of: wav, flac, ogg, mp3, opus, pcm");
    }
  }
}

} // namespace
} // namespace sorrely::openai
