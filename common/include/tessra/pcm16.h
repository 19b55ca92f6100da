#pragma once

// 16-bit PCM <-> float samples, one rule for both programs. Inline: they run once per sample on
// real-time audio callbacks.

#include <cmath>
#include <cstdint>

namespace tessra {

// Clamped to -1..1 and scaled by 32767 (so -1.0 gives -32767, never -32768), the single-precision
// product truncated toward zero; not-a-number gives 0.
inline std::int16_t float_to_pcm16(float x) {
  if (std::isnan(x))
    return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Full scale is 32768: -32768 gives -1.0 and 32767 just under 1.0.
inline float pcm16_to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }

} // namespace tessra
