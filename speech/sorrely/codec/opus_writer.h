#pragma once

// Ogg Opus by libopusenc (libopus underneath): one channel at 48 kHz, variable bit rate around
// kOpusBitrate, libopus's complexity at kOpusComplexity, packets of 60 ms, and pages that hold at
// most about kOpusPageLatencyMs of audio, so a stream holds back little behind each piece. The Ogg
// stream's serial number is chosen at random for every file.

#include <span>
#include <string>

#include "sorrely/codec/format_writer.h"

struct OggOpusEnc;

namespace sorrely::codec {

// About 32 kbit/s: the range in which Opus gives full-band speech.
inline constexpr int kOpusBitrate = 32000;
// libopus's complexity runs from 0 (fastest) to 10 (its default). Measured on the benchmark
// model's 25 s of audio (CPU time on this kind of machine, after resampling to 48 kHz, in 20 ms
// packets): 100 ms at 10, 74 ms at 5, 57 ms at 3, 52 ms at 1, 44 ms at 0; the decoded waveform's
// correlation with the input stayed 0.989 to 0.994 at every setting (0.994 at 0). Packets of
// 60 ms instead of 20 ms take 31 ms at 0 for the same correlation: the encoder's work per packet
// is shared by three frames.
inline constexpr int kOpusComplexity = 0;
inline constexpr int kOpusPageLatencyMs = 200;

class OpusWriter final : public FormatWriter {
public:
  // The file's rate is kOpusRate; the samples must be at that rate. RuntimeError when libopusenc
  // refuses.
  OpusWriter();
  ~OpusWriter() override;
  OpusWriter(const OpusWriter &) = delete;
  OpusWriter &operator=(const OpusWriter &) = delete;

  void write(std::span<const float> samples) override;
  void close() override;
  std::string take() override;

private:
  static int on_write(void *self, const unsigned char *bytes, int length);
  static int on_close(void *self);

  OggOpusEnc *encoder_ = nullptr;
  bool closed_ = false;
  std::string bytes_; // the pages written since the last take
};

} // namespace sorrely::codec
