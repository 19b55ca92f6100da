// The two conversions done on the command dispatcher: the page's base64 WAV into mono samples
// (audio_play) and the capture buffer into a base64 16 kHz WAV (audio_take_capture).

#include <gtest/gtest.h>

#include <stdexcept>

#include "audio/play_decode.h"
#include "audio/take_capture.h"
#include "audio/tests/test_support.h"
#include "audio/wav_reader.h"
#include "tessra/base64.h"

namespace fernwick::audio {
namespace {

using test::i16_bytes;
using test::make_wav;
using test::WavSpec;

std::string b64(const std::vector<std::uint8_t> &bytes) { return tessra::base64_encode(bytes); }

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n\v\fAB==\n"), "AB==");
  EXPECT_EQ(trim_unicode_space("\u00A0\u3000AB==\u2029\u0085\u202F"), "AB==");
  EXPECT_EQ(trim_unicode_space("A B"), "A B");       // inner space stays, for the decoder to refuse
  EXPECT_EQ(trim_unicode_space("\u200B"), "\u200B"); // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space(" \n "), "");
  // The information separators are not White_Space; bytes that are no whole character (a stray
  // continuation byte, a truncated U+3000, an overlong space) end the trimming where they stand.
  EXPECT_EQ(trim_unicode_space("\x1CZg==\x1F"), "\x1CZg==\x1F");
  EXPECT_EQ(trim_unicode_space(" \x85 Zg== \xE3\x80"), "\x85 Zg== \xE3\x80");
  EXPECT_EQ(trim_unicode_space("\xC0\xA0Zg== \xC2\x85"), "\xC0\xA0Zg==");
}

TEST(DecodePlayAudio, TurnsValidFilesIntoMonoSamples) {
  // Stereo 16-bit frames (16384, -16384) cancel out; the rate travels along.
  const auto stereo = decode_play_audio(
      b64(make_wav({1, 2, 22050, 16}, i16_bytes({16384, -16384, 16384, 16384}))) + "\n");
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  EXPECT_EQ(stereo->samples, (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(stereo->sample_rate, 22050u);
}

TEST(DecodePlayAudio, ReportsEachKindOfBadInput) {
  const auto good = b64(make_wav({}, i16_bytes({1, 2})));
  const std::string middle = good.substr(0, 8) + "\n" + good.substr(8);
  struct Case {
    const char *name;
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"line break inside", middle, "base64 decode: Invalid symbol 10, offset 8."},
      {"character outside the alphabet", "UklG*kY=", "base64 decode: Invalid symbol 42"},
      {"missing padding", good.substr(0, good.size() - 1), "base64 decode: "},
      {"not a WAV file", b64({'h', 'e', 'l', 'l', 'o'}), "wav read: not a RIFF/WAVE file"},
      {"zero channels", b64(make_wav({1, 0, 16000, 16}, i16_bytes({1}))), "wav read: no channels"},
      {"unsupported encoding", b64(make_wav({2, 1, 16000, 4}, {0})),
       "wav read: unsupported format tag 2"},
      {"empty data chunk", b64(make_wav({}, {})), "decoded WAV had no samples"},
      {"data chunk claims samples that are not there", b64(make_wav({}, {}, 0xFFFFFFF0)),
       "decoded WAV had no samples"},
      {"empty text", "", "wav read: not a RIFF/WAVE file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_play_audio(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

// A capture buffer holding `n` samples of value `v`, at `rate`.
struct Captured {
  CaptureBuffer buffer;
  std::atomic<std::uint32_t> rate{16000};
  Captured(std::size_t n, float v, std::uint32_t r) : rate(r) { buffer.samples.assign(n, v); }
};

std::vector<std::uint8_t> decode(const Result<Json> &r) {
  const auto bytes = tessra::base64_decode(r.value().get<std::string>());
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(TakeCapture, SizesFollowTheRateAndTheMinimum) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t file_size; // 0: null result
    std::size_t text_size;
  };
  const Case cases[] = {
      {3199, 48000, 0, 0},
      {3200, 48000, 2178, 2904}, // 1067 samples at 16 kHz
      {3200, 16000, 6444, 8592},
      {4410, 44100, 44 + 2 * 1600, 4328},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples << " @ " << c.rate);
    Captured cap(c.samples, 0.25f, c.rate);
    const auto r = take_capture(cap.buffer, cap.rate);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (c.file_size == 0) {
      EXPECT_TRUE(r.value().is_null());
      EXPECT_EQ(cap.buffer.samples.size(), c.samples); // left for the next take
      continue;
    }
    EXPECT_EQ(r.value().get<std::string>().size(), c.text_size);
    const auto file = decode(r);
    ASSERT_EQ(file.size(), c.file_size);
    const auto wav = read_wav(file);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->format.sample_rate, 16000u);
    EXPECT_EQ(wav->format.channels, 1u);
    EXPECT_TRUE(cap.buffer.samples.empty());
  }
}

TEST(TakeCapture, ShortBufferIsKeptAndIncludedInTheNextTake) {
  Captured cap(3199, 0.0f, 16000);
  EXPECT_TRUE(take_capture(cap.buffer, cap.rate).value().is_null());
  cap.buffer.samples.push_back(0.5f);
  const auto r = take_capture(cap.buffer, cap.rate);
  const auto wav = read_wav(decode(r));
  ASSERT_EQ(wav->samples.size(), 3200u);
  EXPECT_EQ(wav->samples.back(), 16383.0f / 32768.0f);
  EXPECT_TRUE(take_capture(cap.buffer, cap.rate).value().is_null());
}

TEST(TakeCapture, PoisonedLockIsAnError) {
  Captured cap(5000, 0.1f, 16000);
  try {
    PoisonMutex::Lock lock(cap.buffer.mutex);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error &) {
  }
  const auto r = take_capture(cap.buffer, cap.rate);
  EXPECT_EQ(r.error(), "lock poisoned");
}

} // namespace
} // namespace fernwick::audio
