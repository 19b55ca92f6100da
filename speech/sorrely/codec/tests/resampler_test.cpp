// The resampler: accurate, the right length, and the same samples streamed as whole.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "decoders.h"
#include "sorrely/base/errors.h"
#include "sorrely/codec/resampler.h"

namespace sorrely::codec {
namespace {

// Each sample is computed from its index, so the same tone can be made at any rate and compared
// point by point.
std::vector<float> sine(double hz, int rate, std::size_t count) {
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i)
    x[i] = static_cast<float>(0.5 *
                              std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return x;
}

TEST(Resampler, KeepsTheSignalAndTheLengthForTheRatesInUse) {
  struct Case {
    int from, to;
  };
  for (const Case c : {Case{44100, 48000}, Case{44100, 24000}, Case{22050, 48000}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    const std::size_t n = static_cast<std::size_t>(c.from); // one second
    const std::vector<float> out = resample(sine(1000, c.from, n), c.from, c.to);
    // The conversion is aligned (libsoxr removes its filter's delay): same length in time.
    const double expected = static_cast<double>(n) * c.to / c.from;
    // One second must come out as 48000 or 24000 samples, give or take one for rounding.
    EXPECT_NEAR(static_cast<double>(out.size()), expected, 1.0);
    // Away from the ends, where the filter sees the edge of the signal, it is the same sine.
    const std::vector<float> ideal = sine(1000, c.to, out.size());
    double worst = 0;
    // For 48000 samples this compares 4800 to 43199, leaving a tenth out at each end.
    for (std::size_t i = out.size() / 10; i < out.size() * 9 / 10; ++i)
      worst = std::max(worst, std::abs(static_cast<double>(out[i]) - ideal[i]));
    // The sine's amplitude is 0.5, so the largest error allowed is 1/5000 of it.
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(Resampler, PiecesOfAnySizeGiveTheWholeConversion) {
  const std::vector<float> x = test::structured_signal(44100 * 2, 44100);
  const std::vector<float> whole = resample(x, 44100, 48000);

  Resampler r(44100, 48000);
  std::vector<float> streamed;
  // Covers an empty piece, single samples and both sides of a power of two. One round takes 28202
  // samples, so the 88200 here need three rounds and part of a fourth, whose 4096 is cut to the
  // 3586 left. The empty piece does not advance `at`, but the others do, so the loop ends.
  const std::size_t pieces[] = {0, 1, 7, 4096, 4097, 20000, 1};
  std::size_t at = 0;
  for (std::size_t i = 0; at < x.size(); ++i) {
    const std::size_t n = std::min(pieces[i % std::size(pieces)], x.size() - at);
    r.process(std::span<const float>(x).subspan(at, n), streamed);
    at += n;
  }
  // Without this the samples the filter still holds back would be missing and the sizes would
  // differ.
  r.finish(streamed);
  ASSERT_EQ(streamed.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i)
    ASSERT_NEAR(streamed[i], whole[i], 1e-6f) << "at sample " << i;
}

TEST(Resampler, SilenceIsZeroSamplesAndNothingGoesInAfterFinish) {
  const std::vector<float> x = test::structured_signal(10000, 44100);
  std::vector<float> with_zeros = x;
  with_zeros.resize(x.size() + 5000, 0.0f);

  Resampler r(44100, 24000);
  std::vector<float> out;
  r.process(x, out);
  r.process_silence(5000, out);
  r.finish(out);
  // Exact equality: silence given as a count must match zeros that are really in the input,
  // including the tail that finish() brings out.
  EXPECT_EQ(out, resample(with_zeros, 44100, 24000));
  EXPECT_THROW(r.process(x, out), RuntimeError);
}

TEST(Resampler, RefusesRatesThatAreNotPositive) {
  EXPECT_THROW(Resampler(0, 48000), ValueError);
  EXPECT_THROW(Resampler(44100, -1), ValueError);
  const std::vector<float> x{0.1f, 0.2f};
  // Equal rates must return the very same values, so the comparison has no tolerance.
  EXPECT_EQ(resample(x, 44100, 44100), x);
}

} // namespace
} // namespace sorrely::codec
