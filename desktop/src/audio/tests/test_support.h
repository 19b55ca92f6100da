/*
 * Builds WAV byte images in memory and records log lines for the audio tests. Sample helpers turn
 * values into little-endian bytes, which make_wav wraps in headers derived from a WavSpec. Specs
 * aren't validated, so tests can also describe formats a reader must refuse.
 */
#pragma once

// Helpers shared by the audio tests: WAV files built byte by byte, and a log sink that keeps
// the lines it receives.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/log_sink.h"

namespace fernwick::audio::test {

struct WavSpec {
  std::uint16_t tag = 1; // 1 PCM, 3 float
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  bool extensible = false;
  std::uint16_t valid_bits = 0; // extensible only; 0 means `bits`
};

// Low byte first: 16000 (0x3E80) in two bytes becomes 0x80, 0x3E. Higher bytes are dropped, and
// bytes must not exceed 8, the width of v.
inline void put_le(std::vector<std::uint8_t> &out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_id(std::vector<std::uint8_t> &out, const char *id) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(id[i]));
}

// A complete file: RIFF header, fmt chunk and a data chunk holding `data`. `declared` overrides
// the data chunk's size field.
inline std::vector<std::uint8_t>
make_wav(const WavSpec &spec, const std::vector<std::uint8_t> &data, std::int64_t declared = -1) {
  // Built before the file header because its length, 16 or 40 bytes, enters both size fields.
  std::vector<std::uint8_t> fmt;
  put_le(fmt, spec.extensible ? 0xFFFE : spec.tag, 2);
  put_le(fmt, spec.channels, 2);
  put_le(fmt, spec.rate, 4);
  put_le(fmt, std::uint64_t{spec.rate} * spec.channels * spec.bits / 8, 4);
  put_le(fmt, spec.channels * spec.bits / 8, 2);
  put_le(fmt, spec.bits, 2);
  if (spec.extensible) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of mask and 16 of sub-format.
    put_le(fmt, 22, 2);
    put_le(fmt, spec.valid_bits ? spec.valid_bits : spec.bits, 2);
    put_le(fmt, 0, 4); // channel mask
    put_le(fmt, spec.tag, 2);
    const std::uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), std::begin(tail), std::end(tail));
  }
  std::vector<std::uint8_t> out;
  put_id(out, "RIFF");
  // Counts the bytes really present even when declared differs; an empty plain file gives 4 + 8 +
  // 16 + 8 = 36.
  put_le(out, 4 + 8 + fmt.size() + 8 + data.size(), 4);
  put_id(out, "WAVE");
  put_id(out, "fmt ");
  put_le(out, fmt.size(), 4);
  out.insert(out.end(), fmt.begin(), fmt.end());
  put_id(out, "data");
  put_le(out, declared >= 0 ? static_cast<std::uint64_t>(declared) : data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<std::uint8_t> i16_bytes(const std::vector<std::int16_t> &samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples)
    put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

inline std::vector<std::uint8_t> f32_bytes(const std::vector<float> &samples) {
  std::vector<std::uint8_t> out;
  for (float s : samples) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &s, 4);
    put_le(out, bits, 4);
  }
  return out;
}

class LogRecorder {
public:
  // The sink holds a pointer to this recorder, which must outlive it.
  LogSink sink() {
    return [this](const std::string &line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is still held.
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace fernwick::audio::test
