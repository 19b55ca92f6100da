#include "sorrely/server/audio.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sndfile.h>

#include "sorrely/server/text_util.h"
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

// A growable, seekable byte buffer behind libsndfile's virtual I/O, so no file touches the disk.
struct MemoryFile {
  std::string bytes;
  sf_count_t pos = 0;

  static sf_count_t get_filelen(void *self) {
    return static_cast<sf_count_t>(static_cast<MemoryFile *>(self)->bytes.size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void *self) {
    auto *f = static_cast<MemoryFile *>(self);
    sf_count_t base = 0;
    if (whence == SEEK_CUR)
      base = f->pos;
    if (whence == SEEK_END)
      base = static_cast<sf_count_t>(f->bytes.size());
    const sf_count_t target = base + offset;
    if (target < 0)
      return -1;
    f->pos = target;
    return f->pos;
  }
  static sf_count_t read(void *ptr, sf_count_t count, void *self) {
    auto *f = static_cast<MemoryFile *>(self);
    const auto size = static_cast<sf_count_t>(f->bytes.size());
    if (f->pos >= size || count <= 0)
      return 0;
    const sf_count_t n = std::min(count, size - f->pos);
    std::memcpy(ptr, f->bytes.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return n;
  }
  static sf_count_t write(const void *ptr, sf_count_t count, void *self) {
    auto *f = static_cast<MemoryFile *>(self);
    if (count <= 0)
      return 0;
    const auto end = static_cast<std::size_t>(f->pos + count);
    // A seek past the end followed by a write leaves zeros in the gap, as a file would.
    if (end > f->bytes.size())
      f->bytes.resize(end, '\0');
    std::memcpy(f->bytes.data() + f->pos, ptr, static_cast<std::size_t>(count));
    f->pos += count;
    return count;
  }
  static sf_count_t tell(void *self) { return static_cast<MemoryFile *>(self)->pos; }
};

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

  MemoryFile file;
  SF_VIRTUAL_IO io{&MemoryFile::get_filelen, &MemoryFile::seek, &MemoryFile::read,
                   &MemoryFile::write, &MemoryFile::tell};
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = spec.sndfile_format;
  SNDFILE *sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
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
  return std::move(file.bytes);
}

double duration_seconds(const FloatTensor &wav, int sample_rate) {
  const std::int64_t samples =
      wav.shape.empty() ? static_cast<std::int64_t>(wav.data.size()) : wav.shape.back();
  return static_cast<double>(samples) / static_cast<double>(sample_rate);
}

} // namespace sorrely::server
