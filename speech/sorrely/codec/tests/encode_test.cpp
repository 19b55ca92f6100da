// Whole files of every format, decoded by independent decoders and compared with the samples.

#include <cstring>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "decoders.h"
#include "ogg_pages.h"
#include "sorrely/base/errors.h"
#include "sorrely/codec/encode.h"
#include "sorrely/codec/mp3_writer.h"
#include "sorrely/codec/mpeg_frame.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::codec {
namespace {

constexpr int kRate = 44100; // the rate of the catalogue's models and of the test model

TEST(Formats, NamesRatesAndStreaming) {
  struct Case {
    const char *name;
    Format format;
    int rate_at_44100;
    int rate_at_22050;
    int rate_at_40000;
    bool streams;
  };
  const Case cases[] = {
      {"wav", Format::kWav, 44100, 22050, 40000, true},
      {"flac", Format::kFlac, 44100, 22050, 40000, false},
      {"ogg", Format::kOgg, 44100, 22050, 40000, true},
      // MPEG has 22.05 kHz (MPEG-2) but no 40 kHz.
      {"mp3", Format::kMp3, 44100, 22050, 44100, true},
      {"opus", Format::kOpus, 48000, 48000, 48000, true},
      {"pcm", Format::kPcm, 24000, 24000, 24000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_named(c.name), c.format);
    EXPECT_EQ(format_name(c.format), c.name);
    EXPECT_EQ(output_rate(c.format, 44100), c.rate_at_44100);
    EXPECT_EQ(output_rate(c.format, 22050), c.rate_at_22050);
    EXPECT_EQ(output_rate(c.format, 40000), c.rate_at_40000);
    EXPECT_EQ(streams(c.format), c.streams);
  }
  for (const char *other : {"MP3", " mp3", "aac", "vorbis", ""})
    EXPECT_FALSE(format_named(other)) << other;
}

TEST(MpegFrameHeader, LengthAndBitRateOfLayerThreeHeaders) {
  struct Case {
    const char *bytes;
    int kbps;
    int rate;
    std::size_t length;
  };
  const Case cases[] = {
      {"\xFF\xFB\x90\xC4", 128, 44100, 417}, // MPEG-1, 128 kbit/s, 44.1 kHz, mono
      {"\xFF\xFB\x92\xC4", 128, 44100, 418}, // the same with the padding byte
      {"\xFF\xFB\x70\xC4", 96, 44100, 313},  // 96 kbit/s: 144 * 96000 / 44100 = 313.5
      {"\xFF\xFB\x74\xC4", 96, 48000, 288},  // 48 kHz
      {"\xFF\xF3\x80\xC4", 64, 22050, 208},  // MPEG-2, 22.05 kHz: 72 * 64000 / 22050
      {"\xFF\xE3\x40\xC4", 32, 11025, 208},  // MPEG-2.5, 11.025 kHz: 72 * 32000 / 11025
  };
  for (const Case &c : cases) {
    const auto h = parse_mpeg_frame_header(std::string_view(c.bytes, 4));
    ASSERT_TRUE(h) << c.kbps;
    EXPECT_EQ(h->bitrate_kbps, c.kbps);
    EXPECT_EQ(h->sample_rate, c.rate);
    EXPECT_EQ(h->length, c.length);
  }
  const char *not_headers[] = {
      "\xFF\xFD\x90\xC4", // Layer II
      "\xFF\xEB\x90\xC4", // reserved version
      "\xFF\xFB\x00\xC4", // free-format bit rate
      "\xFF\xFB\xF0\xC4", // invalid bit rate
      "\xFF\xFB\x9C\xC4", // reserved sample rate
      "\xFE\xFB\x90\xC4", // no sync
      "ID3\x04",
  };
  for (const char *bytes : not_headers)
    EXPECT_FALSE(parse_mpeg_frame_header(std::string_view(bytes, 4)));
  EXPECT_FALSE(parse_mpeg_frame_header("\xFF\xFB\x90"));
}

// Each format against the WAV of the same samples, decoded by a program that shares no code with
// the encoder. The comparisons: the decoded length (exact where the format records it; MP3's
// info frame lets mpg123 drop the encoder delay and padding), the lag at which it lines up, and
// the waveform's normalised correlation (test::min_correlation).
TEST(Encode, IndependentDecodersGiveBackTheSamples) {
  const tessra::test::TempDir dir("codec-decode");
  const std::vector<float> x = test::structured_signal(kRate * 3, kRate);
  for (const Format f : kAllFormats) {
    SCOPED_TRACE(format_name(f));
    const test::Audio decoded = test::decode_independently(f, encode(x, kRate, f), dir.path());
    const int rate = output_rate(f, kRate);
    ASSERT_EQ(decoded.rate, rate);
    // The reference at the format's rate comes from sox's resampler, not from ours.
    const std::vector<float> reference =
        rate == kRate ? x : test::resample_with_sox(x, kRate, rate, dir.path());
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(reference.size()),
                1.0);
    const test::Match m = test::best_match(reference, decoded.samples, -64, 64);
    EXPECT_LE(std::abs(m.lag), f == Format::kOpus ? test::kOpusMaxLag : 0);
    EXPECT_GT(m.correlation, test::min_correlation(f));
  }
}

TEST(Encode, Mp3IsConstantBitRateAfterItsInfoFrame) {
  const std::string mp3 = encode(test::structured_signal(kRate * 2, kRate), kRate, Format::kMp3);
  const auto first = parse_mpeg_frame_header(mp3);
  ASSERT_TRUE(first);
  // LAME's info frame: "Info" marks a constant bit rate file (a variable one says "Xing").
  EXPECT_NE(mp3.substr(0, first->length).find("Info"), std::string::npos);
  std::size_t frames = 0;
  for (std::size_t at = first->length; at < mp3.size(); ++frames) {
    const auto h = parse_mpeg_frame_header(std::string_view(mp3).substr(at));
    ASSERT_TRUE(h) << "no frame at byte " << at;
    EXPECT_EQ(h->bitrate_kbps, kMp3BitrateKbps);
    EXPECT_EQ(h->sample_rate, kRate);
    at += h->length;
  }
  // Two seconds are 77 frames of 1152 samples, plus LAME's delay and padding.
  EXPECT_GE(frames, 77u);
  EXPECT_LE(frames, 79u);
}

TEST(Encode, OpusPagesHoldAtMostAQuarterSecond) {
  const std::string opus = encode(test::structured_signal(kRate * 3, kRate), kRate, Format::kOpus);
  const std::vector<test::OggPage> pages = test::ogg_pages(opus);
  ASSERT_GT(pages.size(), 3u);
  std::int64_t previous = 0;
  for (std::size_t i = 2; i < pages.size(); ++i) { // after the two header pages
    EXPECT_LE(pages[i].granule - previous, 48000 / 4) << "page " << i;
    previous = pages[i].granule;
  }
}

TEST(Encode, SamplesBeyondFullScaleAreClampedAndNotANumberIsSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // WAV keeps the samples as they are, so each one can be read back.
  const std::string wav = encode(std::vector<float>{1.5f, -3.0f, nan, 0.25f}, kRate, Format::kWav);
  ASSERT_GE(wav.size(), 8u);
  std::int16_t samples[4];
  std::memcpy(samples, wav.data() + wav.size() - 8, 8);
  EXPECT_EQ(samples[0], 32767);
  EXPECT_EQ(samples[1], -32768); // libsndfile's scale: -1.0 is -32768, 1.0 is 32767
  EXPECT_EQ(samples[2], 0);
  EXPECT_EQ(samples[3], 8192); // 0.25 * 32767, rounded
  // Lossy encoders get the clamped samples too: a sine far over full scale encodes as the same
  // sine clamped.
  std::vector<float> loud = test::structured_signal(kRate, kRate);
  std::vector<float> clamped = loud;
  for (std::size_t i = 0; i < loud.size(); ++i) {
    loud[i] *= 6;
    clamped[i] = std::clamp(loud[i], -1.0f, 1.0f);
  }
  loud[100] = nan;
  clamped[100] = 0;
  EXPECT_EQ(encode(loud, kRate, Format::kMp3), encode(clamped, kRate, Format::kMp3));
  for (Format f : {Format::kOgg, Format::kOpus}) {
    EXPECT_EQ(test::ogg_packets(encode(loud, kRate, f)),
              test::ogg_packets(encode(clamped, kRate, f)))
        << format_name(f);
  }
}

TEST(Encode, RefusesRatesThatAreNotPositive) {
  for (Format f : kAllFormats)
    EXPECT_THROW(encode(std::vector<float>{0.1f}, 0, f), ValueError) << format_name(f);
}

} // namespace
} // namespace sorrely::codec
