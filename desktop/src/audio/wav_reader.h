#pragma once

// A RIFF/WAVE reader for files held in memory: integer PCM of 8, 16, 24 and 32 bits and 32-bit
// float, in the plain and the extensible format header. It never trusts a size field for an
// allocation: everything it produces is bounded by the bytes it was given.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fernwick::audio {

enum class WavEncoding { Pcm, Float };

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0; // container size of one sample
  WavEncoding encoding = WavEncoding::Pcm;
};

// Interleaved: every sample as stored. Mono: each group of channel-count samples summed in order
// and divided by the channel count, also for a shorter last group.
enum class WavLayout { Interleaved, Mono };

struct WavAudio {
  WavFormat format;
  // Samples as float: integer PCM of b bits as v / 2^(b-1) (8-bit files are stored unsigned,
  // offset by 128), float as stored. A sample cut off by the end of the file counts as 0.0;
  // samples the data chunk declares beyond the end of the file are not produced.
  std::vector<float> samples;
};

// The audio, or why the bytes are not a file it can read. Mono mixes while decoding, so that no
// interleaved copy of a long file is ever held.
Result<WavAudio> read_wav(std::span<const std::uint8_t> bytes,
                          WavLayout layout = WavLayout::Interleaved);

} // namespace fernwick::audio
