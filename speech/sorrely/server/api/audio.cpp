#include "sorrely/server/api/audio.h"

#include <algorithm>

#include <fmt/format.h>
#include <sndfile.h>

#include "sorrely/core/sound_file.h"
#include "sorrely/server/api/text_util.h"
#include "tessra/ascii.h"

namespace sorrely::server {
namespace {

constexpr sf_count_t kFramesPerWrite = 4096;

struct FormatSpec {
  const char *name;
  int sndfile_format;
  std::string mime;
};

const std::vector<FormatSpec> &format_table() {
  static const std::vector<FormatSpec> table = {
      {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "audio/wav"},
      {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "audio/flac"},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "audio/ogg"},
  };
  return table;
}

const FormatSpec &lookup(const std::string &fmt) {
  for (const auto &spec : format_table()) {
    if (fmt == spec.name)
      return spec;
  }
  throw UnsupportedAudioFormat(fmt);
}

// Trimmed of Unicode white space (a no-break space too); lower-casing ASCII is enough, since only
// ASCII names can match.
std::string lower_trimmed(const std::string &value) {
  return tessra::ascii_lower(trim_text(value));
}

} // namespace

UnsupportedAudioFormat::UnsupportedAudioFormat(std::string format)
    : ValueError(fmt::format("unsupported audio format: {}", format)), format_(std::move(format)) {}

std::string coerce_response_format(const std::optional<std::string> &value) {
  if (!value || value->empty())
    return "wav";
  const std::string normalised = lower_trimmed(*value);
  for (const auto &spec : format_table()) {
    if (normalised == spec.name)
      return normalised;
  }
  throw UnsupportedAudioFormat(*value);
}

const std::string &format_to_mime(const std::string &fmt) { return lookup(fmt).mime; }

std::string encode_audio(const FloatTensor &wav, int sample_rate, const std::string &fmt) {
  const FormatSpec &spec = lookup(fmt);
  if (wav.rank() == 2 && !wav.shape.empty() && wav.shape[0] != 1) {
    throw ValueError(fmt::format("expected one row of samples, got {} rows", wav.shape[0]));
  }

  MemorySoundFile file;
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = spec.sndfile_format;
  SNDFILE *sf = file.open_for_writing(info);
  if (sf == nullptr) {
    throw RuntimeError(
        fmt::format("cannot encode {} audio at {} Hz: {}", fmt, sample_rate, sf_strerror(nullptr)));
  }
  // Samples beyond full scale are clipped instead of wrapping around to the opposite sign.
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // Samples go in bounded pieces: the Vorbis encoder copies whatever one write hands it into its
  // analysis buffer and then works on that buffer with stack space (alloca) and moves proportional
  // to its length, so one write of a whole answer overflowed a thread's stack on long answers,
  // left each worker with about a megabyte of touched stack per few seconds of speech, and took
  // time quadratic in the length.
  const auto frames = static_cast<sf_count_t>(wav.data.size());
  sf_count_t written = 0;
  while (written < frames) {
    const sf_count_t piece = std::min(kFramesPerWrite, frames - written);
    if (sf_writef_float(sf, wav.data.data() + written, piece) != piece)
      break;
    written += piece;
  }
  const std::string write_error = written == frames ? "" : sf_strerror(sf);
  const int close_status = sf_close(sf);
  if (!write_error.empty() || close_status != 0) {
    throw RuntimeError(
        fmt::format("cannot encode {} audio: {}", fmt,
                    write_error.empty() ? sf_error_number(close_status) : write_error.c_str()));
  }
  return file.take();
}

double duration_seconds(const FloatTensor &wav, int sample_rate) {
  const std::int64_t samples =
      wav.shape.empty() ? static_cast<std::int64_t>(wav.data.size()) : wav.shape.back();
  return static_cast<double>(samples) / static_cast<double>(sample_rate);
}

} // namespace sorrely::server
