#pragma once

// One sound file of a Format that libsndfile writes (wav, flac, ogg, pcm) over a virtual I/O (a
// file in memory for whole answers, an append-only sink for streams), with the samples clamped to
// full scale on their way in. pcm is written as headerless 16-bit little-endian samples.

#include <cstddef>
#include <functional>
#include <span>

#include <sndfile.h>

#include "sorrely/codec/formats.h"

namespace sorrely::codec {

class SndfileWriter {
public:
  // Opens a file of `format` at `rate` (the file's own: nothing is resampled here) with `open`,
  // which is a sink's open_for_writing (MemorySoundFile, AppendSink). RuntimeError when
  // libsndfile refuses, or for a format it does not write here (mp3, opus).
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
