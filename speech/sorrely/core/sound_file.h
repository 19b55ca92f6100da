#pragma once

// Sound files written by libsndfile, one way for the whole engine: the formats it writes (by file
// extension or format name), the writer that feeds them samples, and a file in memory for answers
// that never touch the disk. The command line saves to a path; the server encodes in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sndfile.h>

#include "sorrely/base/tensor.h"

namespace sorrely {

// libsndfile's format code for a file extension or format name without the dot ("wav", "FLAC";
// any case): the usual extensions with each container's customary sample encoding (16-bit PCM
// where the container has it, Vorbis for Ogg, Layer III for MPEG), else any other container
// libsndfile knows by that extension, with the first of 16-bit PCM and 32-bit float that it
// accepts at `sample_rate`. Nothing for a name libsndfile does not know.
std::optional<int> sound_format_for(std::string_view extension, int sample_rate);

// Writes one channel of samples to an open file. Samples beyond full scale are flattened instead
// of wrapping around to the opposite sign in integer encodings, and they go in bounded pieces:
// the Vorbis encoder works on each write with stack space and moves proportional to its length.
// False when libsndfile refuses a piece (sf_strerror(file) says why).
bool write_mono(SNDFILE *file, std::span<const float> samples);

// A growable, seekable byte buffer behind libsndfile's virtual I/O.
class MemorySoundFile {
public:
  // Opens the buffer for writing with `info` (libsndfile may fill in members); null on failure
  // (sf_strerror(nullptr) says why). The caller closes the handle before taking the bytes.
  SNDFILE *open_for_writing(SF_INFO &info);
  std::string take() { return std::move(bytes_); }

private:
  static sf_count_t get_filelen(void *self);
  static sf_count_t seek(sf_count_t offset, int whence, void *self);
  static sf_count_t read(void *ptr, sf_count_t count, void *self);
  static sf_count_t write(const void *ptr, sf_count_t count, void *self);
  static sf_count_t tell(void *self);

  SF_VIRTUAL_IO io_{&get_filelen, &seek, &read, &write, &tell};
  std::string bytes_;
  sf_count_t pos_ = 0;
};

// Writes the waveform, with every dimension of size 1 removed (it must then be one row of
// samples), as a mono sound file whose format follows the extension (".wav": 16-bit PCM;
// ".flac", ".ogg", ...). Creates the parent folder. PermissionError when the folder is not
// writable, RuntimeError with libsndfile's message when the file cannot be written.
void save_audio(const FloatTensor &wav, int sample_rate, const std::filesystem::path &path);

// Seconds of audio in `samples` samples at `sample_rate` Hz.
double get_audio_duration(std::int64_t samples, int sample_rate);

} // namespace sorrely
