#pragma once

// Audio written as it is made: 16-bit little-endian PCM pieces, and the WAV header that goes in
// front of them when the total length is not known yet.

#include <cstddef>
#include <span>
#include <string>

namespace sorrely {

// A mono 16-bit PCM WAV header of 44 bytes whose RIFF and data sizes are 0xFFFFFFFF, the value
// streaming players read as "until the stream ends".
std::string streaming_wav_header(int sample_rate);

// Appends the samples as 16-bit little-endian PCM, converted exactly as a 16-bit file written
// by save_audio or the server's encoder (libsndfile, full scale clipped), then `silence` zero
// samples. Throws RuntimeError when libsndfile fails.
void append_pcm16(std::string &out, std::span<const float> samples, std::size_t silence = 0);

} // namespace sorrely
