// The WAV reader on good and hostile files, and the writer's exact layout.

#include <gtest/gtest.h>

#include <limits>

#include "audio/tests/test_support.h"
#include "audio/wav_reader.h"
#include "audio/wav_writer.h"

namespace fernwick::audio {
namespace {

using test::f32_bytes;
using test::i16_bytes;
using test::make_wav;
using test::WavSpec;

TEST(WavReader, DecodesEverySupportedEncoding) {
  struct Case {
    const char *name;
    WavSpec spec;
    std::vector<std::uint8_t> data;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"8-bit unsigned, offset 128",
       {1, 1, 8000, 8},
       {192, 128, 0, 255},
       {0.5f, 0.0f, -1.0f, 127.0f / 128.0f}},
      {"16-bit",
       {1, 1, 16000, 16},
       i16_bytes({16384, -32768, 32767}),
       {0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"24-bit",
       {1, 1, 48000, 24},
       {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF},
       {0.5f, -1.0f, -1.0f / 8388608.0f}},
      {"32-bit integer",
       {1, 1, 48000, 32},
       {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80},
       {0.5f, -1.0f}},
      {"32-bit float, unclamped", {3, 1, 44100, 32}, f32_bytes({1.5f, -0.25f}), {1.5f, -0.25f}},
      {"extensible 16-bit", {1, 1, 16000, 16, true}, i16_bytes({-16384}), {-0.5f}},
      {"extensible float", {3, 2, 48000, 32, true}, f32_bytes({0.1f, 0.2f}), {0.1f, 0.2f}},
      {"extensible 24 valid bits in 32",
       {1, 1, 48000, 32, true, 24},
       {0x00, 0x00, 0x00, 0x40},
       {0.5f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_wav(make_wav(c.spec, c.data));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->format.channels, c.spec.channels);
    EXPECT_EQ(r->format.sample_rate, c.spec.rate);
    EXPECT_EQ(r->samples, c.expected);
  }
}

TEST(WavReader, MixesToMonoWhileReading) {
  struct Case {
    const char *name;
    WavSpec spec;
    std::vector<std::uint8_t> data;
    std::int64_t declared;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"stereo frames average",
       {1, 2, 48000, 16},
       i16_bytes({16384, -16384, 16384, 16384}),
       -1,
       {0.0f, 0.5f}},
      {"three channels",
       {3, 3, 48000, 32},
       f32_bytes({0.3f, 0.3f, 0.3f, 0.9f, 0.3f, 0.0f}),
       -1,
       {0.3f, 0.4f}},
      // The file ends inside the second frame: its missing samples are silence, and the sum is
      // still divided by three.
      {"short last group",
       {3, 3, 48000, 32},
       f32_bytes({0.3f, 0.6f, 0.9f, 0.9f}),
       24,
       {0.6f, 0.3f}},
      // Half a sample at the end counts as one silent sample of the last group.
      {"cut inside a sample",
       {1, 2, 16000, 16},
       {0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00},
       8,
       {0.5f, 0.25f}},
      {"mono is read as it is", {1, 1, 16000, 16}, i16_bytes({8192, -8192}), -1, {0.25f, -0.25f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_wav(make_wav(c.spec, c.data, c.declared), WavLayout::Mono);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(r->samples[i], c.expected[i]) << i;
    }
  }
}

TEST(WavReader, SkipsUnknownChunksAndTheirPadding) {
  auto wav = make_wav({}, i16_bytes({16384}));
  // Insert an odd-sized LIST chunk (with its pad byte) between fmt and data.
  const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  wav.insert(wav.begin() + 36, list.begin(), list.end());
  const auto r = read_wav(wav);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->samples, std::vector<float>{0.5f});
}

TEST(WavReader, RefusesFilesItCannotRead) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    const char *error;
  };
  const auto empty = make_wav({}, {});
  auto no_fmt = empty;
  no_fmt[12] = 'x'; // the fmt chunk is now unknown, so data comes first
  auto short_fmt = empty;
  short_fmt[16] = 8; // fmt size 8: the walk reads a truncated fmt chunk
  const Case cases[] = {
      {"empty input", {}, "not a RIFF/WAVE file"},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF/WAVE file"},
      {"header only", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "no fmt chunk"},
      {"fmt truncated mid-header", std::vector<std::uint8_t>(empty.begin(), empty.begin() + 30),
       "fmt chunk too short (10 bytes)"},
      {"data before fmt", no_fmt, "data chunk before fmt chunk"},
      {"fmt smaller than 16 bytes", short_fmt, "fmt chunk too short (8 bytes)"},
      {"zero channels", make_wav({1, 0, 16000, 16}, i16_bytes({1})), "no channels"},
      {"12-bit integer", make_wav({1, 1, 16000, 12}, {0, 0}), "unsupported 12-bit integer samples"},
      {"64-bit float", make_wav({3, 1, 16000, 64}, std::vector<std::uint8_t>(8)),
       "unsupported 64-bit float samples"},
      {"zero bits", make_wav({1, 1, 16000, 0}, {}), "unsupported 0-bit integer samples"},
      {"A-law", make_wav({6, 1, 8000, 8}, {0}), "unsupported format tag 6"},
      {"extensible with more valid bits than the container",
       make_wav({1, 1, 16000, 16, true, 24}, i16_bytes({1})),
       "extensible format claims 24 valid bits in 16-bit samples"},
      {"no data chunk", std::vector<std::uint8_t>(empty.begin(), empty.begin() + 36),
       "no data chunk"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_wav(c.bytes);
    ASSERT_FALSE(r.has_value()) << "an unreadable file gives no samples";
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WavReader, NeverProducesMoreThanTheBytesHold) {
  // The data chunk claims 4 GB but holds two and a half samples: the whole samples are read,
  // the cut-off one counts as silence, and nothing past the end is invented.
  auto bytes = i16_bytes({16384, -16384});
  bytes.push_back(0x7F);
  const auto r = read_wav(make_wav({}, bytes, 0xFFFFFFFF));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->samples, (std::vector<float>{0.5f, -0.5f, 0.0f}));

  // A declared size shorter than the bytes present limits the samples to the declared ones.
  const auto shorter = read_wav(make_wav({}, i16_bytes({1, 2, 3}), 4));
  EXPECT_EQ(shorter->samples.size(), 2u);

  // An unknown chunk claiming 4 GB ends the walk without reading past the end.
  auto huge_chunk = make_wav({}, {});
  const std::vector<std::uint8_t> junk = {'j', 'u', 'n', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  huge_chunk.insert(huge_chunk.begin() + 36, junk.begin(), junk.end());
  EXPECT_EQ(read_wav(huge_chunk).error(), "no data chunk");
}

TEST(WavWriter, WritesTheExact44ByteHeader) {
  const std::vector<float> samples{1.5f,  1.0f,  0.5f,  0.0f,
                                   -0.5f, -1.0f, -1.5f, std::numeric_limits<float>::quiet_NaN()};
  const auto w = write_wav_pcm16_mono(samples, 16000);
  ASSERT_TRUE(w.has_value());
  const std::vector<std::uint8_t> header = {
      'R', 'I', 'F', 'F', 52, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
      ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D,
      0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  16,   0,   0,   0};
  ASSERT_EQ((*w).size(), 44u + 16u);
  EXPECT_EQ(std::vector<std::uint8_t>((*w).begin(), (*w).begin() + 44), header);
  std::vector<std::int16_t> values;
  for (std::size_t i = 44; i < (*w).size(); i += 2) {
    values.push_back(static_cast<std::int16_t>((*w)[i] | ((*w)[i + 1] << 8)));
  }
  EXPECT_EQ(values, (std::vector<std::int16_t>{32767, 32767, 16383, 0, -16383, -32767, -32767, 0}));
  // Read back by our own reader: same rate, one channel, same count.
  const auto back = read_wav((*w));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->format.sample_rate, 16000u);
  EXPECT_EQ(back->samples.size(), samples.size());
}

} // namespace
} // namespace fernwick::audio
