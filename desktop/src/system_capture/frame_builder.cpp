#include "system_capture/frame_builder.h"

#include <array>
#include <cmath>

#include "audio/resample.h"
#include "tessra/base64.h"

namespace fernwick::system_capture {

std::int16_t to_pcm16(float x) {
  if (std::isnan(x))
    return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  // Single-precision product, then truncation toward zero.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

std::vector<std::string> FrameBuilder::push(std::span<const float> block) {
  const std::vector<float> resampled = audio::resample_linear(block, kCaptureRate, kFrameRate);
  pending_.reserve(pending_.size() + resampled.size());
  for (float x : resampled)
    pending_.push_back(to_pcm16(x));

  std::vector<std::string> frames;
  std::size_t used = 0;
  std::array<std::uint8_t, kFrameSamples * 2> bytes;
  while (pending_.size() - used >= kFrameSamples) {
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const auto s = static_cast<std::uint16_t>(pending_[used + i]);
      bytes[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
    }
    frames.push_back(tessra::base64_encode(bytes));
    used += kFrameSamples;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return frames;
}

} // namespace fernwick::system_capture
