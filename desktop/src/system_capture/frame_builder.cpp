/*
 * Gathers resampled 16-bit samples in pending_ across calls and cuts them into base64 frames, so
 * one frame can span several blocks.
 */
#include "system_capture/frame_builder.h"

#include <array>

#include "audio/resample.h"
#include "tessra/base64.h"
#include "tessra/pcm16.h"

namespace fernwick::system_capture {

std::vector<std::string> FrameBuilder::push(std::span<const float> block) {
  const std::vector<float> resampled = audio::resample_linear(block, kCaptureRate, kFrameRate);
  pending_.reserve(pending_.size() + resampled.size());
  for (float x : resampled)
    pending_.push_back(tessra::float_to_pcm16(x));

  std::vector<std::string> frames;
  std::size_t used = 0;
  std::array<std::uint8_t, kFrameSamples * 2> bytes;
  while (pending_.size() - used >= kFrameSamples) {
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      // The cast keeps the two's-complement bits: -2 becomes 0xFFFE and is stored as FE, then FF.
      const auto s = static_cast<std::uint16_t>(pending_[used + i]);
      bytes[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
    }
    frames.push_back(tessra::base64_encode(bytes));
    used += kFrameSamples;
  }
  // Erasing once after the loop shifts the remainder a single time: 9000 pending samples give two
  // frames and leave 1000.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return frames;
}

} // namespace fernwick::system_capture
