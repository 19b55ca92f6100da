#pragma once

// The encoder behind every Format, one interface for all: samples go in as the engine makes them
// and the bytes that are ready come out. Each format is written by the library that knows it
// best: libsndfile for WAV, FLAC, Ogg Vorbis and raw PCM, LAME for MP3 (mp3_writer.h) and
// libopusenc for Ogg Opus (opus_writer.h), so that the settings that decide their speed can be
// set (libsndfile sets neither LAME's quality nor Opus's complexity). Nothing is resampled here:
// `rate` is the file's own.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "sorrely/codec/formats.h"

namespace sorrely::codec {

// Whether the bytes make one file written whole, which may go back to fill in a header once the
// length is known (WAV's sizes, FLAC's stream information, MP3's info frame), or a stream that
// only ever appends (a WAV header with unknown sizes, no MP3 info frame).
enum class Layout { kWholeFile, kStream };

class FormatWriter {
public:
  virtual ~FormatWriter() = default;

  // Samples beyond full scale are clamped to it, and not-a-number is written as 0.
  virtual void write(std::span<const float> samples) = 0;
  void write_silence(std::size_t count);
  // Ends the file: the encoder's last frames or pages, header updates. Nothing may be written
  // afterwards.
  virtual void close() = 0;
  // The bytes ready since the last take (a whole file's come only after close()).
  virtual std::string take() = 0;
};

// RuntimeError when the encoder refuses the format at `rate`.
std::unique_ptr<FormatWriter> make_format_writer(Format format, int rate, Layout layout);

} // namespace sorrely::codec
