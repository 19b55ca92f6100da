#pragma once

// One sound file of a Format written by libsndfile over a virtual I/O (a file in memory for
// whole answers, an append-only sink for streams), with each format's encoder settings and the
// samples clamped to full scale on their way in. pcm is written as headerless 16-bit
// little-endian samples.

#include <cstddef>
#include <functional>
#include <span>

#include <sndfile.h>

#include "sorrely/codec/formats.h"

namespace sorrely::codec {

// The MP3 encoder's settings: constant 96 kbit/s, plenty for one channel of speech (libsndfile
// maps its compression level to LAME's bit rate; 0.78 lies within the 96 kbit/s step).
inline constexpr double kMp3CompressionLevel = 0.78;
inline constexpr int kMp3BitrateKbps = 96;
// The Opus encoder's: variable bit rate around 32 kbit/s, the range Opus gives full-band speech,
// and Ogg pages of at most about 200 ms, so a stream holds back little audio behind each piece.
inline constexpr double kOpusCompressionLevel = 0.9;
inline constexpr double kOpusPageLatencyMs = 200;

class SndfileWriter {
public:
  // Opens a file of `format` at `rate` (the file's own: nothing is resampled here) with `open`,
  // which is a sink's open_for_writing (MemorySoundFile, AppendSink). RuntimeError when
  // libsndfile refuses.
  using Opener = std::function<SNDFILE *(SF_INFO &)>;
  SndfileWriter(Format format, int rate, const Opener &open);
  ~SndfileWriter();
  SndfileWriter(const SndfileWriter &) = delete;
  SndfileWriter &operator=(const SndfileWriter &) = delete;

  // Samples beyond full scale are clamped to it, and not-a-number is written as 0.
  void write(std::span<const float> samples);
  void write_silence(std::size_t count);
  // Ends the file (the encoder's last frames, pages or header updates). RuntimeError when it
  // fails; nothing may be written afterwards.
  void close();

private:
  SNDFILE *file_ = nullptr;
  Format format_;
};

} // namespace sorrely::codec
