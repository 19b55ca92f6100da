/*
 * Builds a complete WAV file in memory: the length is checked first, then one buffer is sized for
 * header and samples, and both are written into it at fixed offsets, numbers low byte first.
 */
#include "audio/wav_writer.h"

#include <cstring>

#include "audio/sample_convert.h"

namespace fernwick::audio {
namespace {

constexpr std::size_t kHeaderSize = 44;

void put_u16(std::uint8_t *at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t *at, std::uint32_t v) {
  // Shifting makes the byte order independent of the host: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

std::string too_long_for_wav(std::size_t samples) {
  return std::to_string(samples) + " samples do not fit in one WAV file";
}

Result<std::vector<std::uint8_t>> write_wav_pcm16_mono(std::span<const float> samples,
                                                       std::uint32_t sample_rate) {
  if (samples.size() > kMaxWavPcm16Samples)
    return Unexpected(too_long_for_wav(samples.size()));
  // The check above keeps this product, and the 36 added to it below, within 32 bits. Three
  // samples give 6 data bytes, a RIFF size of 42 and a 50-byte file.
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> bytes(kHeaderSize + data_size);
  std::uint8_t *h = bytes.data();
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + data_size);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1); // integer PCM
  put_u16(h + 22, 1); // mono
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_size);
  std::uint8_t *out = h + kHeaderSize;
  for (const float x : samples) {
    put_u16(out, static_cast<std::uint16_t>(tessra::float_to_pcm16(x)));
    out += 2;
  }
  return bytes;
}

} // namespace fernwick::audio
