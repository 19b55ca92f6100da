#pragma once

// Turns mono 48 kHz blocks into frames for the page: 250 ms of 16 kHz mono 16-bit
// little-endian PCM, as base64 text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fernwick::system_capture {

inline constexpr std::uint32_t kCaptureRate = 48000;
inline constexpr std::uint32_t kFrameRate = 16000;
inline constexpr std::size_t kFrameSamples = 4000; // 250 ms, 8000 bytes

class FrameBuilder {
public:
  // Resamples one block on its own (no state carries over from the previous block), appends it
  // to the samples not yet framed and returns every frame that is now complete, oldest first.
  std::vector<std::string> push(std::span<const float> block);
  std::size_t pending() const { return pending_.size(); }

private:
  std::vector<std::int16_t> pending_;
};

} // namespace fernwick::system_capture
