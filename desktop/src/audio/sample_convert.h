#pragma once

// Conversions between device sample formats and mono float samples. Inline because they run
// once per sample on the real-time callbacks.

#include <cstdint>

#include "tessra/pcm16.h"

namespace fernwick::audio {

inline float to_float(float s) { return s; }
inline float to_float(std::int16_t s) { return tessra::pcm16_to_float(s); }
inline float to_float(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

// The device's value for one mono sample, and for an empty queue.
template <class T> T from_float(float x);
template <> inline float from_float<float>(float x) { return x; }
template <> inline std::int16_t from_float<std::int16_t>(float x) {
  return tessra::float_to_pcm16(x);
}
template <> inline std::uint16_t from_float<std::uint16_t>(float x) {
  return static_cast<std::uint16_t>(tessra::float_to_pcm16(x) + 32768);
}

template <class T> constexpr T silence();
template <> constexpr float silence<float>() { return 0.0f; }
template <> constexpr std::int16_t silence<std::int16_t>() { return 0; }
template <> constexpr std::uint16_t silence<std::uint16_t>() { return 32768; }

} // namespace fernwick::audio
