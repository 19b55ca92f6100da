#include "sorrely/codec/sndfile_writer.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/full_scale.h"

namespace sorrely::codec {
namespace {

// Samples go to libsndfile in pieces of at most this many: the Vorbis encoder's work on one
// write grows with its length (stack space included), so a long answer never goes in at once.
constexpr std::size_t kPiece = 4096;

int sndfile_format(Format format) {
  switch (format) {
  case Format::kWav:
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  case Format::kFlac:
    return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  case Format::kOgg:
    return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  case Format::kMp3:
    return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  case Format::kOpus:
    return SF_FORMAT_OGG | SF_FORMAT_OPUS;
  case Format::kPcm:
    break;
  }
  return SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
}

void set_compression_level(SNDFILE *file, double level) {
  if (sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level)) != SF_TRUE) {
    throw RuntimeError(
        fmt::format("cannot set the encoder's compression level: {}", sf_strerror(file)));
  }
}

// libsndfile 1.2 answers these two with 0 whether they took effect or not, so their answers are
// not looked at; the tests check what they do (the bit rate in every MP3 frame, the length of
// the Opus pages).
void set_bitrate_mode(SNDFILE *file, int mode) {
  sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
}
void set_page_latency(SNDFILE *file, double ms) {
  sf_command(file, SFC_SET_OGG_PAGE_LATENCY_MS, &ms, sizeof(ms));
}

// Settings libsndfile takes only before the first sample.
void apply_settings(SNDFILE *file, Format format) {
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if (format == Format::kMp3) {
    set_bitrate_mode(file, SF_BITRATE_MODE_CONSTANT);
    set_compression_level(file, kMp3CompressionLevel);
  } else if (format == Format::kOpus) {
    set_bitrate_mode(file, SF_BITRATE_MODE_VARIABLE);
    set_compression_level(file, kOpusCompressionLevel);
    set_page_latency(file, kOpusPageLatencyMs);
  }
}

} // namespace

SndfileWriter::SndfileWriter(Format format, int rate, const Opener &open) : format_(format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = sndfile_format(format);
  file_ = open(info);
  if (file_ == nullptr) {
    throw RuntimeError(fmt::format("cannot encode {} audio at {} Hz: {}", format_name(format), rate,
                                   sf_strerror(nullptr)));
  }
  try {
    apply_settings(file_, format);
  } catch (...) {
    sf_close(file_);
    file_ = nullptr;
    throw;
  }
}

SndfileWriter::~SndfileWriter() {
  if (file_ != nullptr)
    sf_close(file_);
}

void SndfileWriter::write(std::span<const float> samples) {
  if (file_ == nullptr)
    throw RuntimeError("the sound file is closed");
  std::array<float, kPiece> piece;
  for (std::size_t done = 0; done < samples.size();) {
    const std::size_t n = std::min(kPiece, samples.size() - done);
    std::transform(samples.begin() + static_cast<std::ptrdiff_t>(done),
                   samples.begin() + static_cast<std::ptrdiff_t>(done + n), piece.begin(),
                   within_full_scale);
    const auto frames = static_cast<sf_count_t>(n);
    if (sf_writef_float(file_, piece.data(), frames) != frames) {
      throw RuntimeError(
          fmt::format("cannot encode {} audio: {}", format_name(format_), sf_strerror(file_)));
    }
    done += n;
  }
}

void SndfileWriter::write_silence(std::size_t count) {
  static const std::array<float, kPiece> kZeros{};
  while (count > 0) {
    const std::size_t n = std::min(count, kZeros.size());
    write(std::span<const float>(kZeros.data(), n));
    count -= n;
  }
}

void SndfileWriter::close() {
  if (file_ == nullptr)
    return;
  const int status = sf_close(file_);
  file_ = nullptr;
  if (status != 0) {
    throw RuntimeError(
        fmt::format("cannot encode {} audio: {}", format_name(format_), sf_error_number(status)));
  }
}

} // namespace sorrely::codec
