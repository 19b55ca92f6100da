#pragma once

// Conversions between device sample formats and mono float samples. Inline because they run
// once per sample on the real-time callbacks.

#include <cmath>
#include <cstdint>

namespace fernwick::audio {

inline float to_float(float s) { return s; }
inline float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float to_float(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

// Clamped to -1..1 and scaled by 32767 (so -1.0 gives -32767, never -32768), truncated towards
// zero; NaN gives 0.
inline std::int16_t to_i16(float x) {
  if (std::isnan(x))
    return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// The device's value for one mono sample, and for an empty queue.
template <class T> T from_float(float x);
template <> inline float from_float<float>(float x) { return x; }
template <> inline std::int16_t from_float<std::int16_t>(float x) { return to_i16(x); }
template <> inline std::uint16_t from_float<std::uint16_t>(float x) {
  return static_cast<std::uint16_t>(to_i16(x) + 32768);
}

template <class T> constexpr T silence();
template <> constexpr float silence<float>() { return 0.0f; }
template <> constexpr std::int16_t silence<std::int16_t>() { return 0; }
template <> constexpr std::uint16_t silence<std::uint16_t>() { return 32768; }

} // namespace fernwick::audio
