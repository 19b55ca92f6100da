#pragma once

// MPEG-1 Layer III (MPEG-2 and 2.5 at their lower rates) by LAME: one channel at constant
// kMp3BitrateKbps, with LAME's quality setting at kMp3Quality.
//
// A whole file starts with LAME's info frame, which tells decoders the exact length and lets them
// drop the encoder's delay and padding; LAME can only fill it in once everything is encoded, so
// its place is kept and it is written last. A stream has no info frame: it could only be written
// at the front, after the fact.

#include <span>
#include <string>

#include "sorrely/codec/format_writer.h"

typedef struct lame_global_struct lame_global_flags;

namespace sorrely::codec {

// 96 kbit/s: plenty for one channel of speech.
inline constexpr int kMp3BitrateKbps = 96;
// LAME's quality setting runs from 0 (best, slowest) to 9; from 7 on it leaves out its
// psychoacoustic model and noise shaping. Measured on the benchmark model's 25 s of audio (CPU
// time on this kind of machine): 127 ms at LAME's default of 3, 109 ms at 5, 48 ms at 7 and no
// less at 9; the decoded waveform correlates with the input just the same (0.9999 and more).
inline constexpr int kMp3Quality = 7;

class Mp3Writer final : public FormatWriter {
public:
  // `rate` must be one of MPEG's rates. RuntimeError when LAME refuses the settings.
  Mp3Writer(int rate, Layout layout);
  ~Mp3Writer() override;
  Mp3Writer(const Mp3Writer &) = delete;
  Mp3Writer &operator=(const Mp3Writer &) = delete;

  void write(std::span<const float> samples) override;
  void close() override;
  std::string take() override;

private:
  lame_global_flags *lame_ = nullptr;
  Layout layout_;
  bool closed_ = false;
  std::string bytes_; // a whole file's, all of it; a stream's, since the last take
  std::string out_;   // LAME's output buffer
};

} // namespace sorrely::codec
