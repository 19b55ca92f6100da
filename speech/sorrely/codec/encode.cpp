#include "sorrely/codec/encode.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/full_scale.h"
#include "sorrely/codec/resampler.h"
#include "sorrely/codec/sndfile_writer.h"
#include "sorrely/core/sound_file.h"

namespace sorrely::codec {

std::string encode(std::span<const float> samples, int source_rate, Format format) {
  if (source_rate <= 0)
    throw ValueError(fmt::format("sample_rate must be positive, got {}", source_rate));
  const int rate = output_rate(format, source_rate);
  std::vector<float> resampled;
  if (rate != source_rate) {
    std::vector<float> clamped;
    clamp_into(samples, clamped);
    resampled = resample(clamped, source_rate, rate);
    samples = resampled;
  }
  // A seekable file in memory: the encoders that rewrite a header once the length is known
  // (WAV, FLAC, MP3's info frame) can go back to it.
  MemorySoundFile file;
  SndfileWriter writer(format, rate,
                       [&file](SF_INFO &info) { return file.open_for_writing(info); });
  writer.write(samples);
  writer.close();
  return file.take();
}

} // namespace sorrely::codec
