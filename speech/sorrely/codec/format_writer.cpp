#include "sorrely/codec/format_writer.h"

#include <array>
#include <utility>

#include "sorrely/codec/append_sink.h"
#include "sorrely/codec/mp3_writer.h"
#include "sorrely/codec/opus_writer.h"
#include "sorrely/codec/sndfile_writer.h"
#include "sorrely/core/pcm_stream.h"
#include "sorrely/core/sound_file.h"

namespace sorrely::codec {
namespace {

// A whole file in memory, which libsndfile may go back in (WAV's sizes, FLAC's stream
// information).
class SndfileWholeFile final : public FormatWriter {
public:
  SndfileWholeFile(Format format, int rate)
      : writer_(format, rate, [this](SF_INFO &info) { return file_.open_for_writing(info); }) {}

  void write(std::span<const float> samples) override { writer_.write(samples); }
  void close() override {
    writer_.close();
    closed_ = true;
  }
  std::string take() override { return closed_ ? file_.take() : std::string(); }

private:
  MemorySoundFile file_; // before writer_, which writes into it until it is closed
  SndfileWriter writer_;
  bool closed_ = false;
};

// A stream that only appends. WAV's own header would be rewritten at close, so a stream's is
// written here instead (sizes unknown) and the samples follow it headerless.
class SndfileStreamFile final : public FormatWriter {
public:
  SndfileStreamFile(Format format, int rate)
      : writer_(format == Format::kWav ? Format::kPcm : format, rate,
                [this](SF_INFO &info) { return sink_.open_for_writing(info); }) {
    if (format == Format::kWav)
      prefix_ = streaming_wav_header(rate);
  }

  void write(std::span<const float> samples) override { writer_.write(samples); }
  void close() override { writer_.close(); }
  std::string take() override { return std::exchange(prefix_, {}) + sink_.take(); }

private:
  AppendSink sink_; // before writer_, which writes into it until it is closed
  SndfileWriter writer_;
  std::string prefix_;
};

} // namespace

void FormatWriter::write_silence(std::size_t count) {
  static const std::array<float, 4096> kZeros{};
  while (count > 0) {
    const std::size_t n = std::min(count, kZeros.size());
    write(std::span<const float>(kZeros.data(), n));
    count -= n;
  }
}

std::unique_ptr<FormatWriter> make_format_writer(Format format, int rate, Layout layout) {
  switch (format) {
  case Format::kMp3:
    return std::make_unique<Mp3Writer>(rate, layout);
  case Format::kOpus:
    return std::make_unique<OpusWriter>();
  case Format::kWav:
  case Format::kFlac:
  case Format::kOgg:
  case Format::kPcm:
    break;
  }
  if (layout == Layout::kWholeFile)
    return std::make_unique<SndfileWholeFile>(format, rate);
  return std::make_unique<SndfileStreamFile>(format, rate);
}

} // namespace sorrely::codec
