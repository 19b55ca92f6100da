#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "frame_test_util.h"
#include "system_capture/frame_builder.h"
#include "system_capture/frame_handler.h"
#include "tessra/pcm16.h"

namespace fernwick::system_capture {
namespace {
using platform::SampleBuffer;
using platform::StreamOutputType;

std::vector<std::uint8_t> bytes_of(const std::vector<float> &floats) {
  std::vector<std::uint8_t> bytes(floats.size() * sizeof(float));
  std::memcpy(bytes.data(), floats.data(), bytes.size());
  return bytes;
}

TEST(FrameHandler, MixesPlanarChannelsDownToMono) {
  const struct {
    const char *name;
    std::size_t n;
    std::vector<float> planar;
    std::vector<float> mono;
  } cases[] = {
      {"stereo opposite channels cancel", 2, {1, 1, -1, -1}, {0, 0}},
      {"stereo average", 2, {0.5f, 0.25f, -0.25f, 0.75f}, {0.125f, 0.5f}},
      {"three channels", 2, {1, 2, 3, 4, 5, 6}, {3, 4}},
      {"trailing float beyond whole channels is ignored",
       2,
       {0.5f, 1, 0.25f, 0, 9},
       {0.375f, 0.5f}},
      {"block shorter than its sample count", 4, {0.5f, -0.5f}, {0.5f, -0.5f, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_shared<RawAudioBuffer>();
    FrameHandler handler(raw);
    const auto bytes = bytes_of(c.planar);
    handler.on_sample_buffer(SampleBuffer{c.n, bytes}, StreamOutputType::Audio);
    EXPECT_EQ(raw->take(), c.mono);
  }
}

TEST(FrameHandler, BlockShorterThanOneFloatGivesSilence) {
  for (std::size_t size = 1; size < sizeof(float); ++size) {
    SCOPED_TRACE(size);
    auto raw = std::make_shared<RawAudioBuffer>();
    FrameHandler handler(raw);
    const std::vector<std::uint8_t> bytes(size, 0x7f);
    handler.on_sample_buffer(SampleBuffer{3, bytes}, StreamOutputType::Audio);
    EXPECT_EQ(raw->take(), (std::vector<float>{0, 0, 0}));
  }
}

TEST(FrameHandler, IgnoresScreenEmptyAndSampleLessBuffers) {
  auto raw = std::make_shared<RawAudioBuffer>();
  FrameHandler handler(raw);
  const auto bytes = bytes_of({0.5f, 0.5f});
  handler.on_sample_buffer(SampleBuffer{2, bytes}, StreamOutputType::Screen);
  handler.on_sample_buffer(SampleBuffer{0, bytes}, StreamOutputType::Audio);
  handler.on_sample_buffer(SampleBuffer{2, {}}, StreamOutputType::Audio);
  // Unaligned bytes with a partial float at the end still give whole floats.
  std::vector<std::uint8_t> odd(1 + 2 * sizeof(float) + 1);
  std::memcpy(odd.data() + 1, bytes.data(), bytes.size());
  handler.on_sample_buffer(SampleBuffer{2, std::span(odd).subspan(1)}, StreamOutputType::Audio);
  EXPECT_EQ(raw->take(), (std::vector<float>{0.5f, 0.5f}));
}

TEST(FrameConversion, ChannelLevelsBecomeClampedTruncatedSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *name;
    float left, right;
    std::int16_t expected;
  } cases[] = {
      {"full scale", 1.0f, 1.0f, 32767},
      {"negative full scale", -1.0f, -1.0f, -32767},
      {"above full scale clamps", 1.5f, 1.5f, 32767},
      {"below full scale clamps", -1.5f, -1.5f, -32767},
      {"opposite channels", 1.0f, -1.0f, 0},
      {"half truncates toward zero", 0.5f, 0.5f, 16383},
      {"negative half truncates toward zero", -0.5f, -0.5f, -16383},
      {"tiny negative is zero", -0.00001f, -0.00001f, 0},
      {"not a number", nan, nan, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_shared<RawAudioBuffer>();
    FrameHandler handler(raw);
    std::vector<float> planar(12000, c.left);
    planar.resize(24000, c.right);
    const auto bytes = bytes_of(planar);
    handler.on_sample_buffer(SampleBuffer{12000, bytes}, StreamOutputType::Audio);

    FrameBuilder builder;
    const auto frames = builder.push(raw->take());
    ASSERT_EQ(frames.size(), 1u);
    for (std::int16_t s : test::frame_samples(frames[0]))
      ASSERT_EQ(s, c.expected);
  }
}

TEST(FrameBuilder, FramesAreEvery250MsOfEveryThirdSampleInOrder) {
  std::vector<float> ramp(36000);
  for (std::size_t j = 0; j < ramp.size(); ++j)
    ramp[j] = (static_cast<float>(j % 1000) - 500.0f) / 1000.0f;

  FrameBuilder builder;
  const auto frames = builder.push(ramp);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(builder.pending(), 0u);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    EXPECT_EQ(frames[f].size(), 10668u);
    const auto samples = test::frame_samples(frames[f]);
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ(samples[i], tessra::float_to_pcm16(ramp[3 * (f * 4000 + i)]))
          << "frame " << f << " sample " << i;
  }
  // Little-endian two's complement: -0.5 * 32767 truncates to -16383 = 0xC001.
  const auto raw = tessra::base64_decode(frames[0]).value();
  EXPECT_EQ(raw[0], 0x01);
  EXPECT_EQ(raw[1], 0xC0);
}

TEST(FrameBuilder, PartialFramesWaitForMoreAudio) {
  FrameBuilder builder;
  EXPECT_TRUE(builder.push(std::vector<float>(11997, 0.25f)).empty());
  EXPECT_EQ(builder.pending(), 3999u);
  // Each block is resampled on its own: 3 more input samples give the 4000th output sample.
  const auto frames = builder.push(std::vector<float>(3, -0.25f));
  ASSERT_EQ(frames.size(), 1u);
  const auto samples = test::frame_samples(frames[0]);
  EXPECT_EQ(samples[3998], 8191);
  EXPECT_EQ(samples[3999], -8191);
  EXPECT_EQ(builder.pending(), 0u);
  EXPECT_TRUE(builder.push({}).empty());
}

} // namespace
} // namespace fernwick::system_capture
