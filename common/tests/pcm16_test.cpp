/*
 * Pins down two conversions with different scales: writing multiplies by 32767 and cuts towards
 * zero, reading divides by 32768, so 1.0 comes back slightly smaller.
 */
#include "tessra/pcm16.h"

#include <limits>

#include <gtest/gtest.h>

namespace tessra {
namespace {

TEST(Pcm16, FloatsAreClampedScaledBy32767AndTruncated) {
  // Half scale shows the cut: 0.5 * 32767 is 16383.5, which becomes 16383, and -16383 for the
  // negative side.
  const struct {
    float x;
    std::int16_t expected;
  } cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {-0.00001f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  for (const auto &c : cases)
    EXPECT_EQ(float_to_pcm16(c.x), c.expected) << c.x;
}

TEST(Pcm16, SamplesReadBackAgainstAFullScaleOf32768) {
  EXPECT_EQ(pcm16_to_float(-32768), -1.0f);
  EXPECT_EQ(pcm16_to_float(16384), 0.5f);
  EXPECT_EQ(pcm16_to_float(32767), 32767.0f / 32768.0f);
  EXPECT_EQ(pcm16_to_float(0), 0.0f);
}

} // namespace
} // namespace tessra
