/*
 * Converts mono samples from one rate to another by reading the input at fractional positions and
 * blending the two samples around each. The resampler takes its output size from the length
 * function, so the two agree.
 */
#include "audio/resample.h"

#include <cmath>

namespace fernwick::audio {

std::size_t resampled_length(std::size_t input_length, std::uint32_t from_rate,
                             std::uint32_t to_rate) {
  if (input_length == 0)
    return 0;
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate)
    return input_length;
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  // std::round rounds halves away from zero.
  return static_cast<std::size_t>(std::round(ratio * static_cast<double>(input_length)));
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate) {
  const std::size_t length = samples.size();
  if (length == 0)
    return {};
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) {
    return {samples.begin(), samples.end()};
  }
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const std::size_t out_length = resampled_length(length, from_rate, to_rate);
  std::vector<float> out(out_length);
  for (std::size_t i = 0; i < out_length; ++i) {
    // From 24000 to 48000 the ratio is 2, so output 1 reads position 0.5, halfway between inputs 0
    // and 1.
    const double position = static_cast<double>(i) / ratio;
    const double floor_position = std::floor(position);
    const auto k = static_cast<std::size_t>(floor_position);
    const float a = k < length ? samples[k] : 0.0f;
    // At the last input sample b equals a, so its value is held: {0, 0.5} at twice the rate gives
    // 0, 0.25, 0.5, 0.5.
    const float b = k + 1 < length ? samples[k + 1] : a;
    const auto fraction = static_cast<float>(position - floor_position);
    out[i] = a + (b - a) * fraction;
  }
  return out;
}

} // namespace fernwick::audio
