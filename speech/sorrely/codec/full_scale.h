#pragma once

// Samples as every encoder takes them: within full scale (-1 to 1), not-a-number as silence.
// Resampled formats are clamped before the resampler as well, so that they encode the same
// signal as the formats at the engine's own rate (and a not-a-number cannot spread through the
// resampler's filter).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace sorrely::codec {

inline float within_full_scale(float x) {
  return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
}

// `samples` within full scale, in place of what `out` held.
inline void clamp_into(std::span<const float> samples, std::vector<float> &out) {
  out.resize(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), within_full_scale);
}

// The samples within full scale, handed to `take` in pieces of at most kPieceSamples: nothing as
// large as the input is copied, and no encoder gets a long answer at once (libsndfile's Vorbis
// encoder's work on one write, stack space included, grows with its length).
inline constexpr std::size_t kPieceSamples = 4096;
template <typename Take>
void for_each_piece_within_full_scale(std::span<const float> samples, Take take) {
  std::array<float, kPieceSamples> piece;
  for (std::size_t done = 0; done < samples.size();) {
    const std::size_t n = std::min(kPieceSamples, samples.size() - done);
    const auto from = samples.begin() + static_cast<std::ptrdiff_t>(done);
    std::transform(from, from + static_cast<std::ptrdiff_t>(n), piece.begin(), within_full_scale);
    take(std::span<const float>(piece.data(), n));
    done += n;
  }
}

} // namespace sorrely::codec
