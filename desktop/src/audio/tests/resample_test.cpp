/*
 * Checks linear resampling through resample_linear and its length through resampled_length. Small
 * tables pin exact outputs, a 4800-sample ramp pins which inputs a 3:1 reduction picks, and a last
 * case pins that the source buffer stays untouched. Expected values are compared with exact float
 * equality, so the inputs are chosen to give exact results.
 */
#include "audio/resample.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace fernwick::audio {
namespace {

// Each sample equals its own index, so an output value tells which input it came from.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

struct ResampleCase {
  const char *name;
  std::vector<float> input;
  std::uint32_t from;
  std::uint32_t to;
  std::vector<float> expected;
};

TEST(ResampleLinear, ExactOutputsForSmallInputs) {
  const ResampleCase cases[] = {
      {"upsample holds the last sample", {0, 3}, 16000, 48000, {0, 1, 2, 3, 3, 3}},
      {"empty input", {}, 48000, 16000, {}},
      {"equal rates copy", {0.25f, -2.0f, 7.0f}, 44100, 44100, {0.25f, -2.0f, 7.0f}},
      {"zero source rate copies", {0.5f, 0.25f}, 0, 16000, {0.5f, 0.25f}},
      {"zero target rate copies", {0.5f, 0.25f}, 16000, 0, {0.5f, 0.25f}},
      {"doubling interpolates halfway", {0, 1}, 24000, 48000, {0, 0.5f, 1, 1}},
      // 3 * 16000 / 48000 = 1 exactly; 5 * 1/3 = 1.67 rounds to 2.
      {"decimation picks every third", {1, 2, 3, 4, 5}, 48000, 16000, {1, 4}},
      // 1 * 3/2 = 1.5 rounds away from zero to 2; the held sample repeats.
      {"half rounds away from zero", {0.75f}, 2, 3, {0.75f, 0.75f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resample_linear(c.input, c.from, c.to), c.expected);
    // The predicted length must match the real one for the empty and zero-rate cases too: 2
    // samples at 16000 to 48000 give 6.
    EXPECT_EQ(resampled_length(c.input.size(), c.from, c.to), c.expected.size());
  }
}

TEST(ResampleLinear, DecimationByThreeTakesEveryThirdSample) {
  const auto input = ramp(4800);
  const auto out = resample_linear(input, 48000, 16000);
  ASSERT_EQ(out.size(), 1600u);
  // Positions land on whole inputs, so no interpolation error is tolerated; the last output, 1599,
  // must equal input 4797.
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], input[3 * i]) << i;
}

TEST(ResampleLinear, LengthsFollowTheRateRatio) {
  struct LengthCase {
    std::size_t in;
    std::uint32_t from, to;
    std::size_t out;
  };
  const LengthCase cases[] = {
      {441, 44100, 16000, 160},
      {3200, 48000, 16000, 1067}, // 1066.67 rounds to nearest
      {48000, 48000, 44100, 44100},
      {1, 1, 48000, 48000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " @ " << c.from << " -> " << c.to);
    EXPECT_EQ(resample_linear(ramp(c.in), c.from, c.to).size(), c.out);
  }
}

TEST(ResampleLinear, LeavesInputUnchanged) {
  const std::vector<float> input{0.1f, 0.2f, 0.3f};
  const auto copy = input;
  (void)resample_linear(input, 16000, 48000);
  EXPECT_EQ(input, copy);
}

} // namespace
} // namespace fernwick::audio
