// Writing a waveform to a sound file with libsndfile, the format chosen by the file's extension.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <sndfile.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/core/format.h"
#include "sorrely/core/tts.h"

namespace sorrely {
namespace fs = std::filesystem;
namespace {

struct FileFormat {
  const char *extension;
  int format;
};

// The usual extensions with each container's customary sample encoding (16-bit PCM where the
// container has it, Vorbis for Ogg, Layer III for MPEG).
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

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The format for a file extension: the table above, else any other container libsndfile knows by
// that extension, with the first of 16-bit PCM and 32-bit float that it accepts.
std::optional<int> format_for(const fs::path &path, int sample_rate) {
  std::string ext = path.extension().string();
  if (ext.size() < 2)
    return std::nullopt;
  ext = lower(ext.substr(1));
  for (const auto &f : kFormats) {
    if (ext == f.extension)
      return f.format;
  }
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) != 0)
      continue;
    if (!info.extension || lower(info.extension) != ext)
      continue;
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

struct SndfileCloser {
  void operator()(SNDFILE *f) const { sf_close(f); }
};

} // namespace

void save_audio(const FloatTensor &wav, int sample_rate, const fs::path &path) {
  // One channel of samples: every dimension of size 1 is dropped, and at most one may remain.
  const auto long_dims =
      std::count_if(wav.shape.begin(), wav.shape.end(), [](std::int64_t d) { return d != 1; });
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
  if (::access(dir.c_str(), W_OK) != 0) {
    throw PermissionError(fmt::format("No write permission for directory: {}", dir.string()));
  }

  auto log = get_logger("pipeline");
  log->info("Saving audio to {}", path.string());
  const auto format = format_for(path, sample_rate);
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
  // Without clipping, samples beyond full scale wrap around to the opposite sign in integer
  // encodings: a loud click instead of a flattened peak.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // Written in pieces: the Vorbis encoder puts a work array as long as one write on the stack,
  // so a single write of a long recording overflows it.
  constexpr sf_count_t kPieceFrames = 4096;
  const auto frames = static_cast<sf_count_t>(wav.data.size());
  for (sf_count_t written = 0; written < frames;) {
    const sf_count_t piece = std::min(kPieceFrames, frames - written);
    if (sf_writef_float(file.get(), wav.data.data() + written, piece) != piece) {
      throw RuntimeError(
          fmt::format("Error writing '{}': {}", path.string(), sf_strerror(file.get())));
    }
    written += piece;
  }
  if (sf_close(file.release()) != 0) {
    throw RuntimeError(fmt::format("Error writing '{}'", path.string()));
  }
  log->info("Audio saved successfully");
}

} // namespace sorrely
