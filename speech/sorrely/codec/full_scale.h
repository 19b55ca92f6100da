#pragma once

// Samples as every encoder takes them: within full scale (-1 to 1), not-a-number as silence.
// Resampled formats are clamped before the resampler as well, so that they encode the same
// signal as the formats at the engine's own rate (and a not-a-number cannot spread through the
// resampler's filter).

#include <algorithm>
#include <cmath>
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

} // namespace sorrely::codec
