#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fernwick::audio {

// Linear-interpolation resampler of mono float samples between two integer rates. No low-pass
// filter runs before decimation, and the last input sample is held at the end instead of being
// interpolated towards zero. Empty input gives empty output; a zero rate or equal rates give a
// copy of the input.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

// The number of samples resample_linear returns for these arguments, without producing them
// (callers use it to refuse results that would not fit in memory).
std::size_t resampled_length(std::size_t input_length, std::uint32_t from_rate,
                             std::uint32_t to_rate);

} // namespace fernwick::audio
