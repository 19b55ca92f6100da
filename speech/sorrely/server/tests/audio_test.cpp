/*
 * Checks the audio helpers of the server: how a requested format name is normalised or refused,
 * its MIME type, the duration of a waveform and the encoded files. Most encoding tests make a sine
 * wave, encode it and decode the result again to compare container, channels, rate and frame
 * count. The WAV layout and the sample scaling are read from the raw bytes instead, since a
 * decoder would hide them.
 */
#include "sorrely/server/api/audio.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "server_harness.h"

namespace sorrely::server {
namespace {

using test_support::decode_audio;

// The same samples either as a {1, n} row or as a flat {n} tensor, because the helpers have to
// accept both shapes.
FloatTensor sine(std::int64_t n, bool as_row, float amplitude = 0.5f) {
  std::vector<float> data(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    data[static_cast<std::size_t>(i)] = amplitude * std::sin(0.05f * static_cast<float>(i));
  }
  return as_row ? FloatTensor({1, n}, data) : FloatTensor({n}, data);
}

TEST(CoerceResponseFormat, NormalisesCaseAndWhiteSpaceAndDefaultsToWav) {
  const struct {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {{std::nullopt, "wav"},
               {"", "wav"},
               {" OGG ", "ogg"},
               {"Wav ", "wav"},
               {"WAV", "wav"},
               {"\tflac\n", "flac"},
               // Unicode white space counts too: no-break, ideographic, em and line separator.
               {"flac\u00a0", "flac"},
               {"\u3000Ogg\u2003", "ogg"},
               {"\u2028wav\u0085", "wav"}};
  for (const auto &c : cases) {
    EXPECT_EQ(coerce_response_format(c.in), c.out) << c.in.value_or("<none>");
  }
}

// A single space is refused although an empty string means wav: only a value that is empty as
// given counts as absent.
TEST(CoerceResponseFormat, RefusesOtherFormatsKeepingTheValueAsGiven) {
  // A zero-width space is a format character, not white space.
  for (const std::string value : {"mp3", " MP3 ", "opus", "aac", "wave", " ", "wav\u200b"}) {
    try {
      coerce_response_format(value);
      // Records the failure without leaving the loop, so the remaining values are still tried.
      ADD_FAILURE() << "accepted " << value;
    } catch (const UnsupportedAudioFormat &e) {
      // " MP3 " has to come back with its spaces and capitals, since the error message quotes what
      // the client sent.
      EXPECT_EQ(e.format(), value);
    }
  }
}

TEST(FormatToMime, ExactNamesOnly) {
  EXPECT_EQ(format_to_mime("wav"), "audio/wav");
  EXPECT_EQ(format_to_mime("flac"), "audio/flac");
  EXPECT_EQ(format_to_mime("ogg"), "audio/ogg");
  EXPECT_THROW(format_to_mime("WAV"), UnsupportedAudioFormat);
  EXPECT_THROW(format_to_mime(" wav"), UnsupportedAudioFormat);
  EXPECT_THROW(encode_audio(sine(10, true), 44100, "Wav"), UnsupportedAudioFormat);
}

TEST(DurationSeconds, CountsTheLastAxis) {
  // Taking the first axis of the {1, 44100} row would give 1/44100 of a second instead of 1.
  EXPECT_DOUBLE_EQ(duration_seconds(sine(44100, true), 44100), 1.0);
  EXPECT_DOUBLE_EQ(duration_seconds(sine(44100, false), 44100), 1.0);
  EXPECT_DOUBLE_EQ(duration_seconds(sine(22050, true), 44100), 0.5);
}

TEST(EncodeAudio, EveryFormatDecodesBackAsOneChannelAtTheRate) {
  const struct {
    const char *format;
    int container;
  } cases[] = {{"wav", SF_FORMAT_WAV}, {"flac", SF_FORMAT_FLAC}, {"ogg", SF_FORMAT_OGG}};
  for (const auto &c : cases) {
    for (bool as_row : {true, false}) {
      const auto bytes = encode_audio(sine(30000, as_row), 44100, c.format);
      const auto audio = decode_audio(bytes);
      ASSERT_TRUE(audio.ok) << c.format;
      EXPECT_EQ(audio.format & SF_FORMAT_TYPEMASK, c.container) << c.format;
      EXPECT_EQ(audio.channels, 1) << c.format;
      EXPECT_EQ(audio.sample_rate, 44100) << c.format;
      // Holds for Ogg too: the coding is lossy in its sample values, but the number of frames must
      // not change.
      EXPECT_EQ(audio.frames, 30000) << c.format;
    }
  }
}

// The Vorbis encoder takes stack space in proportion to what one write hands it; a long answer
// written whole (here 32 MB of samples, beyond any thread's stack) ended the process.
TEST(EncodeAudio, LongAnswersEncodeInEveryFormat) {
  const std::int64_t n = 8'000'000; // over eight minutes at 16 kHz
  const FloatTensor wav = sine(n, true);
  for (const char *format : {"ogg", "flac", "wav"}) {
    const auto audio = decode_audio(encode_audio(wav, 16000, format));
    ASSERT_TRUE(audio.ok) << format;
    EXPECT_EQ(audio.frames, n) << format;
  }
}

TEST(EncodeAudio, WavIsPlainSixteenBitPcmWithATwoBytePerSampleDataChunk) {
  const std::int64_t n = 1234;
  const std::string wav = encode_audio(sine(n, true), 24000, "wav");
  // 12 bytes of RIFF header, 24 of a plain "fmt " chunk and 8 of the "data" chunk header make 44,
  // the least a PCM file can have.
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  const auto u16 = [&](std::size_t at) {
    // Little-endian, low byte first: the bytes C0 5D give 0x5DC0, which is 24000. The casts to
    // unsigned char keep bytes above 0x7F from being sign-extended.
    return static_cast<unsigned>(static_cast<unsigned char>(wav[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(wav[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Walk the chunks: "fmt " first, then "data".
  std::size_t at = 12;
  // The flags are needed because the loop would pass silently if a chunk never turned up.
  bool seen_fmt = false;
  bool seen_data = false;
  while (at + 8 <= wav.size()) {
    const std::string id = wav.substr(at, 4);
    const unsigned size = u32(at + 4);
    if (id == "fmt ") {
      seen_fmt = true;
      EXPECT_EQ(u16(at + 8), 1u);      // PCM
      EXPECT_EQ(u16(at + 10), 1u);     // channels
      EXPECT_EQ(u32(at + 12), 24000u); // rate
      EXPECT_EQ(u16(at + 22), 16u);    // bits per sample
    } else if (id == "data") {
      EXPECT_TRUE(seen_fmt);
      seen_data = true;
      // 1234 samples of two bytes make 2468; the next check requires the data to run exactly to
      // the end of the file.
      EXPECT_EQ(size, 2u * n);
      EXPECT_EQ(at + 8 + size, wav.size());
    }
    // Skips the 8-byte chunk header, the content and, after an odd size, the pad byte that RIFF
    // adds: a size of 5 moves on by 14.
    at += 8 + size + (size & 1u);
  }
  EXPECT_TRUE(seen_data);
}

TEST(EncodeAudio, FullScaleMapsToTheLargestSampleAndBeyondItClips) {
  FloatTensor wav({1, 4}, std::vector<float>{1.0f, -1.0f, 1.7f, -3.0f});
  const std::string bytes = encode_audio(wav, 16000, "wav");
  const auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  std::int16_t samples[4];
  // Eight bytes past the id, after the chunk's size field, the samples begin.
  std::memcpy(samples, bytes.data() + data + 8, sizeof(samples));
  EXPECT_EQ(samples[0], 32767);
  // Accepts -32767 as well as -32768, so the test does not fix how negative full scale is rounded.
  EXPECT_LE(samples[1], -32767);
  EXPECT_EQ(samples[2], 32767); // no wrap-around to a negative value
  EXPECT_LE(samples[3], -32767);
}

TEST(EncodeAudio, EmptyWaveformGivesAValidEmptyFile) {
  // A row of zero samples must still give headers that a decoder accepts, with no frames.
  const auto audio =
      decode_audio(encode_audio(FloatTensor({1, 0}, std::vector<float>{}), 44100, "wav"));
  ASSERT_TRUE(audio.ok);
  EXPECT_EQ(audio.frames, 0);
}

} // namespace
} // namespace sorrely::server
