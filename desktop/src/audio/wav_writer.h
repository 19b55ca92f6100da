#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fernwick::audio {

// The RIFF size field (36 + data size) must fit in 32 bits.
inline constexpr std::size_t kMaxWavPcm16Samples = (std::size_t{0xFFFFFFFF} - 36) / 2;

// The error text for a recording longer than one file can hold.
std::string too_long_for_wav(std::size_t samples);

// A mono 16-bit PCM WAV file with the plain 44-byte header and nothing else. Each sample is
// clamped to -1..1, scaled by 32767 and truncated towards zero (NaN gives 0). Refused with
// too_long_for_wav's text beyond kMaxWavPcm16Samples.
Result<std::vector<std::uint8_t>> write_wav_pcm16_mono(std::span<const float> samples,
                                                       std::uint32_t sample_rate);

} // namespace fernwick::audio
