#include "sorrely/codec/stream_encoder.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/append_sink.h"
#include "sorrely/codec/full_scale.h"
#include "sorrely/codec/mpeg_frame.h"
#include "sorrely/codec/resampler.h"
#include "sorrely/codec/sndfile_writer.h"
#include "sorrely/core/pcm_stream.h"

namespace sorrely::codec {
namespace {

// LAME writes a placeholder for its info frame first: a frame header followed by zeros, filled
// in at close by going back to the start. A stream cannot go back, so the placeholder is dropped
// (left in, decoders would play it as a frame of silence). Bytes are held until the first frame
// is whole and can be recognised.
class LeadingPlaceholderFilter {
public:
  std::string pass(std::string bytes) {
    if (settled_)
      return bytes;
    held_ += bytes;
    const auto header = parse_mpeg_frame_header(held_);
    if (held_.size() >= 4 && !header) {
      settled_ = true; // not a frame at the front: nothing of ours to drop
      return std::exchange(held_, {});
    }
    if (!header || held_.size() < header->length)
      return {};
    settled_ = true;
    const std::string_view frame = std::string_view(held_).substr(0, header->length);
    const bool placeholder = frame.find_first_not_of('\0', 4) == std::string_view::npos;
    std::string rest = placeholder ? held_.substr(header->length) : held_;
    held_.clear();
    return rest;
  }
  std::string flush() {
    settled_ = true;
    return std::exchange(held_, {});
  }

private:
  bool settled_ = false;
  std::string held_;
};

class SndfileStream final : public StreamEncoder {
public:
  SndfileStream(Format format, int source_rate)
      : StreamEncoder(format, output_rate(format, source_rate)),
        // WAV's own header would be rewritten at close; a stream's is written here instead and
        // the samples follow it headerless.
        writer_(format == Format::kWav ? Format::kPcm : format, rate(),
                [this](SF_INFO &info) { return sink_.open_for_writing(info); }) {
    if (rate() != source_rate)
      resampler_.emplace(source_rate, rate());
    if (format == Format::kWav)
      prefix_ = streaming_wav_header(rate());
    if (format == Format::kMp3)
      placeholder_.emplace();
  }

  std::string feed(std::span<const float> samples, std::size_t silence) override {
    if (finished_)
      throw RuntimeError("the stream has finished");
    if (resampler_) {
      clamp_into(samples, clamped_);
      buffer_.clear();
      resampler_->process(clamped_, buffer_);
      resampler_->process_silence(silence, buffer_);
      writer_.write(buffer_);
    } else {
      writer_.write(samples);
      writer_.write_silence(silence);
    }
    return ready();
  }

  std::string finish() override {
    if (finished_)
      return {};
    finished_ = true;
    if (resampler_) {
      buffer_.clear();
      resampler_->finish(buffer_);
      writer_.write(buffer_);
    }
    writer_.close();
    std::string bytes = ready();
    if (placeholder_)
      bytes += placeholder_->flush();
    return bytes;
  }

private:
  std::string ready() {
    std::string bytes = std::exchange(prefix_, {}) + sink_.take();
    return placeholder_ ? placeholder_->pass(std::move(bytes)) : bytes;
  }

  AppendSink sink_; // before writer_, which writes into it until it is closed
  SndfileWriter writer_;
  std::optional<Resampler> resampler_;
  std::optional<LeadingPlaceholderFilter> placeholder_;
  std::vector<float> clamped_; // a piece on its way into the resampler
  std::vector<float> buffer_;  // the resampler's output on its way into the writer
  std::string prefix_;
  bool finished_ = false;
};

} // namespace

std::unique_ptr<StreamEncoder> make_stream_encoder(Format format, int source_rate) {
  if (!streams(format)) {
    throw ValueError(fmt::format("{} audio cannot be streamed", format_name(format)));
  }
  if (source_rate <= 0)
    throw ValueError(fmt::format("sample_rate must be positive, got {}", source_rate));
  return std::make_unique<SndfileStream>(format, source_rate);
}

} // namespace sorrely::codec
