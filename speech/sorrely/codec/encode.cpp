/*
 * Clamps and resamples the signal when the format needs another rate, then passes it through a
 * whole-file writer and returns the finished bytes.
 */
#include "sorrely/codec/encode.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/format_writer.h"
#include "sorrely/codec/full_scale.h"
#include "sorrely/codec/resampler.h"

namespace sorrely::codec {

std::string encode(std::span<const float> samples, int source_rate, Format format) {
  if (source_rate <= 0)
    throw ValueError(fmt::format("sample_rate must be positive, got {}", source_rate));
  const int rate = output_rate(format, source_rate);
  // Declared outside the block because `samples` is only a view and must still point at live data
  // in write().
  std::vector<float> resampled;
  if (rate != source_rate) {
    std::vector<float> clamped;
    clamp_into(samples, clamped);
    resampled = resample(clamped, source_rate, rate);
    samples = resampled;
  }
  const auto writer = make_format_writer(format, rate, Layout::kWholeFile);
  writer->write(samples);
  // Before close(), take() gives an empty string for the MP3 and libsndfile writers, and Opus
  // would lack its last pages.
  writer->close();
  return writer->take();
}

} // namespace sorrely::codec
