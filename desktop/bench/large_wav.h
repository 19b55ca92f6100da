#pragma once

// Large audio for the benchmarks: a silent 32-bit float stereo 48 kHz WAV file whose base64 text
// is about `base64_length` bytes (what a page sends to audio_play).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessra/base64.h"

namespace fernwick::bench {

inline std::string wav_base64(std::size_t base64_length) {
  const std::size_t data = (base64_length / 4 * 3 - 44) / 8 * 8;
  std::vector<std::uint8_t> wav(44 + data, 0);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      wav[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::copy_n("RIFF", 4, wav.begin());
  put(4, static_cast<std::uint32_t>(36 + data), 4);
  std::copy_n("WAVEfmt ", 8, wav.begin() + 8);
  put(16, 16, 4);
  put(20, 3, 2);
  put(22, 2, 2);
  put(24, 48000, 4);
  put(28, 48000 * 8, 4);
  put(32, 8, 2);
  put(34, 32, 2);
  std::copy_n("data", 4, wav.begin() + 36);
  put(40, static_cast<std::uint32_t>(data), 4);
  return tessra::base64_encode(wav);
}

} // namespace fernwick::bench
