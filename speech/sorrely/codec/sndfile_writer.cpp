/*
 * Encodes mono float samples through one libsndfile handle, which the constructor gets from the
 * caller's function and close() gives up. Silence takes the same path as sound: blocks of zeros go
 * through write(), so clamping and error checks exist once. A null handle means the file is
 * closed: write() then throws, while close() and the destructor do nothing.
 */
#include "sorrely/codec/sndfile_writer.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/full_scale.h"

namespace sorrely::codec {
namespace {

// libsndfile's format code; nothing for the formats other libraries write.
std::optional<int> sndfile_format(Format format) {
  switch (format) {
  case Format::kWav:
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  case Format::kFlac:
    return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  case Format::kOgg:
    return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  case Format::kPcm:
    return SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  case Format::kMp3:
  case Format::kOpus:
    break;
  }
  return std::nullopt;
}

} // namespace

SndfileWriter::SndfileWriter(Format format, int rate, const Opener &open) : format_(format) {
  const auto code = sndfile_format(format);
  if (!code)
    throw RuntimeError(fmt::format("libsndfile does not write {} audio here", format_name(format)));
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = *code;
  file_ = open(info);
  if (file_ == nullptr) {
    throw RuntimeError(fmt::format("cannot encode {} audio at {} Hz: {}", format_name(format), rate,
                                   sf_strerror(nullptr)));
  }
  // Makes libsndfile saturate when it converts float to integer samples, so a value that rounds
  // past the limit cannot wrap to the opposite sign.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

SndfileWriter::~SndfileWriter() {
  if (file_ != nullptr)
    sf_close(file_);
}

void SndfileWriter::write(std::span<const float> samples) {
  if (file_ == nullptr)
    throw RuntimeError("the sound file is closed");
  for_each_piece_within_full_scale(samples, [this](std::span<const float> piece) {
    const auto frames = static_cast<sf_count_t>(piece.size());
    if (sf_writef_float(file_, piece.data(), frames) != frames) {
      throw RuntimeError(
          fmt::format("cannot encode {} audio: {}", format_name(format_), sf_strerror(file_)));
    }
  });
}

void SndfileWriter::write_silence(std::size_t count) {
  static const std::array<float, kPieceSamples> kZeros{};
  while (count > 0) {
    // The last block may be short, and a count of 0 writes nothing.
    const std::size_t n = std::min(count, kZeros.size());
    write(std::span<const float>(kZeros.data(), n));
    count -= n;
  }
}

void SndfileWriter::close() {
  if (file_ == nullptr)
    return;
  const int status = sf_close(file_);
  // Cleared before the status is examined: sf_close has released the handle even if it reports an
  // error, and the destructor would otherwise close it again. That is also why the message below
  // comes from the status number.
  file_ = nullptr;
  if (status != 0) {
    throw RuntimeError(
        fmt::format("cannot encode {} audio: {}", format_name(format_), sf_error_number(status)));
  }
}

} // namespace sorrely::codec
