/*
 * Turns chunks of speech into encoded bytes as they arrive. Samples pass through a resampler only
 * when the format's rate differs from the source's, then into a format writer, whose ready bytes
 * are taken at the end of each call. Feeds may be repeated until finish(), which drains the stages
 * in the same order.
 */
#include "sorrely/codec/stream_encoder.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/format_writer.h"
#include "sorrely/codec/full_scale.h"
#include "sorrely/codec/resampler.h"

namespace sorrely::codec {
namespace {

class WriterStream final : public StreamEncoder {
public:
  // The base class is initialised first, so rate() already gives the output rate when the writer
  // is made.
  WriterStream(Format format, int source_rate)
      : StreamEncoder(format, output_rate(format, source_rate)),
        writer_(make_format_writer(format, rate(), Layout::kStream)) {
    if (rate() != source_rate)
      resampler_.emplace(source_rate, rate());
  }

  std::string feed(std::span<const float> samples, std::size_t silence) override {
    if (finished_)
      throw RuntimeError("the stream has finished");
    if (resampler_) {
      // Clamping comes before the filter, which would otherwise spread an overlarge or
      // not-a-number sample over its neighbours.
      clamp_into(samples, clamped_);
      buffer_.clear();
      resampler_->process(clamped_, buffer_);
      resampler_->process_silence(silence, buffer_);
      writer_->write(buffer_);
    } else {
      writer_->write(samples);
      writer_->write_silence(silence);
    }
    return writer_->take();
  }

  std::string finish() override {
    if (finished_)
      return {};
    // Set before the work, so a call after a failed finish returns nothing instead of closing
    // twice.
    finished_ = true;
    if (resampler_) {
      buffer_.clear();
      resampler_->finish(buffer_);
      // The resampler's tail must reach the writer before close() ends the file.
      writer_->write(buffer_);
    }
    writer_->close();
    return writer_->take();
  }

private:
  std::unique_ptr<FormatWriter> writer_;
  std::optional<Resampler> resampler_;
  std::vector<float> clamped_; // a piece on its way into the resampler
  std::vector<float> buffer_;  // the resampler's output on its way into the writer
  bool finished_ = false;
};

} // namespace

std::unique_ptr<StreamEncoder> make_stream_encoder(Format format, int source_rate) {
  if (!streams(format)) {
    throw ValueError(fmt::format("{} audio cannot be streamed", format_name(format)));
  }
  if (source_rate <= 0)
    throw ValueError(fmt::format("sample_rate must be positive, got {}", source_rate));
  return std::make_unique<WriterStream>(format, source_rate);
}

} // namespace sorrely::codec
