// Writing waveforms to sound files with libsndfile, to a path or into memory.

#include "sorrely/core/sound_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/core/format.h"
#include "tessra/ascii.h"

namespace sorrely {
namespace fs = std::filesystem;
namespace {

// Lookups compare against a lower-cased query, so the extension must be spelled in lower case
// here. The format is a container code combined with a sample encoding.
struct FileFormat {
  const char *extension;
  int format;
};

// Searched before libsndfile's own list. A match is returned without asking whether the encoder
// takes the sample rate, so a refused rate shows up only when the file is opened.
constexpr FileFormat kFormats[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"wave", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
    {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
    {"wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

// Upper bound of one write: 10000 samples go out as 4096, 4096 and 1808.
constexpr sf_count_t kPieceFrames = 4096;

// Drops the result of sf_close, so it serves the error paths; save_audio closes by hand on success
// to see that result.
struct SndfileCloser {
  void operator()(SNDFILE *f) const { sf_close(f); }
};

} // namespace

std::optional<int> sound_format_for(std::string_view extension, int sample_rate) {
  if (extension.empty())
    return std::nullopt;
  const std::string ext = tessra::ascii_lower(extension);
  for (const auto &f : kFormats) {
    if (ext == f.extension)
      return f.format;
  }
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
  for (int i = 0; i < count; ++i) {
    // The format member is an index on the way in and the container's code on the way out.
    SF_FORMAT_INFO info{};
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) != 0)
      continue;
    if (!info.extension || tessra::ascii_lower(info.extension) != ext)
      continue;
    // The order sets the preference: 16-bit PCM wins if the container takes it. The probe has one
    // channel because the writer produces mono, and this is the one place where the sample rate
    // affects the answer.
    for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_FLOAT}) {
      SF_INFO probe{};
      probe.channels = 1;
      probe.samplerate = sample_rate;
      probe.format = info.format | subtype;
      if (sf_format_check(&probe))
        return probe.format;
    }
  }
  return std::nullopt;
}

bool write_mono(SNDFILE *file, std::span<const float> samples) {
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto frames = static_cast<sf_count_t>(samples.size());
  for (sf_count_t written = 0; written < frames;) {
    const sf_count_t piece = std::min(kPieceFrames, frames - written);
    // Counts are in frames, which equal samples only for a file opened with one channel; with
    // more, libsndfile would read past the span. A short count is a failure, while an empty span
    // skips the loop and succeeds.
    if (sf_writef_float(file, samples.data() + written, piece) != piece)
      return false;
    written += piece;
  }
  return true;
}

// The callbacks get this object back as their user pointer, so it must neither move nor die before
// the handle is closed.
SNDFILE *MemorySoundFile::open_for_writing(SF_INFO &info) {
  return sf_open_virtual(&io_, SFM_WRITE, &info, this);
}

sf_count_t MemorySoundFile::get_filelen(void *self) {
  return static_cast<sf_count_t>(static_cast<MemorySoundFile *>(self)->bytes_.size());
}

sf_count_t MemorySoundFile::seek(sf_count_t offset, int whence, void *self) {
  auto *f = static_cast<MemorySoundFile *>(self);
  sf_count_t base = 0;
  if (whence == SEEK_CUR)
    base = f->pos_;
  if (whence == SEEK_END)
    base = static_cast<sf_count_t>(f->bytes_.size());
  // With 100 bytes held, SEEK_END and -4 give 96. A target past the end is accepted; a negative
  // one returns -1 and leaves the position alone.
  const sf_count_t target = base + offset;
  if (target < 0)
    return -1;
  f->pos_ = target;
  return f->pos_;
}

sf_count_t MemorySoundFile::read(void *ptr, sf_count_t count, void *self) {
  auto *f = static_cast<MemorySoundFile *>(self);
  const auto size = static_cast<sf_count_t>(f->bytes_.size());
  if (f->pos_ >= size || count <= 0)
    return 0;
  const sf_count_t n = std::min(count, size - f->pos_);
  std::memcpy(ptr, f->bytes_.data() + f->pos_, static_cast<std::size_t>(n));
  f->pos_ += n;
  return n;
}

sf_count_t MemorySoundFile::write(const void *ptr, sf_count_t count, void *self) {
  auto *f = static_cast<MemorySoundFile *>(self);
  if (count <= 0)
    return 0;
  // Writing inside the buffer overwrites in place and keeps its length: 4 bytes at position 4 of
  // 144 leave 144, while 100 bytes at position 144 grow it to 244.
  const auto end = static_cast<std::size_t>(f->pos_ + count);
  // A seek past the end followed by a write leaves zeros in the gap, as a file would.
  if (end > f->bytes_.size())
    f->bytes_.resize(end, '\0');
  std::memcpy(f->bytes_.data() + f->pos_, ptr, static_cast<std::size_t>(count));
  f->pos_ += count;
  return count;
}

sf_count_t MemorySoundFile::tell(void *self) { return static_cast<MemorySoundFile *>(self)->pos_; }

void save_audio(const FloatTensor &wav, int sample_rate, const fs::path &path) {
  // One channel of samples: every dimension of size 1 is dropped, and at most one may remain.
  const auto long_dims =
      std::count_if(wav.shape.begin(), wav.shape.end(), [](std::int64_t d) { return d != 1; });
  // {1, 1, 24000} has one long dimension and passes; {2, 24000} has two and fails. The element
  // count must also agree, since the samples are written straight from the data.
  if (long_dims > 1 || wav.data.size() != FloatTensor::element_count(wav.shape)) {
    throw ValueError(fmt::format("Expected a mono waveform, got shape {}", py_shape(wav.shape)));
  }

  fs::path dir = path.parent_path();
  if (dir.empty())
    dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (ec == std::errc::permission_denied) {
      throw PermissionError(fmt::format("No write permission for directory: {}", dir.string()));
    }
    throw RuntimeError(fmt::format("Cannot create directory {}: {}", dir.string(), ec.message()));
  }
  // create_directories also succeeds for an existing folder that cannot be written, so that case
  // needs its own check.
  if (::access(dir.c_str(), W_OK) != 0) {
    throw PermissionError(fmt::format("No write permission for directory: {}", dir.string()));
  }

  auto log = get_logger("pipeline");
  log->info("Saving audio to {}", path.string());
  const std::string extension = path.extension().string();
  // The extension includes its dot, so a size below 2 means no extension or a bare dot.
  const auto format =
      extension.size() < 2 ? std::nullopt : sound_format_for(extension.substr(1), sample_rate);
  if (!format) {
    throw ValueError(fmt::format(
        "No format specified and unable to get format from file extension: '{}'", path.string()));
  }
  SF_INFO info{};
  info.channels = 1;
  info.samplerate = sample_rate;
  info.format = *format;
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) {
    throw RuntimeError(fmt::format("Error opening '{}': {}", path.string(), sf_strerror(nullptr)));
  }
  if (!write_mono(file.get(), wav.data)) {
    throw RuntimeError(
        fmt::format("Error writing '{}': {}", path.string(), sf_strerror(file.get())));
  }
  // Closing finishes the file and can itself fail. Releasing first keeps the deleter from closing
  // the handle a second time.
  if (sf_close(file.release()) != 0) {
    throw RuntimeError(fmt::format("Error writing '{}'", path.string()));
  }
  log->info("Audio saved successfully");
}

double get_audio_duration(std::int64_t samples, int sample_rate) {
  if (sample_rate <= 0) {
    throw ValueError(fmt::format("sample_rate must be positive, got {}", sample_rate));
  }
  return static_cast<double>(samples) / sample_rate;
}

} // namespace sorrely
