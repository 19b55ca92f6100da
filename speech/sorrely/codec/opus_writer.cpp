#include "sorrely/codec/opus_writer.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <opusenc.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/full_scale.h"

namespace sorrely::codec {
namespace {

void check(int status, const char *what) {
  if (status != OPE_OK)
    throw RuntimeError(fmt::format("cannot encode opus audio: {}: {}", what, ope_strerror(status)));
}

} // namespace

OpusWriter::OpusWriter() {
  const OpusEncCallbacks callbacks{&OpusWriter::on_write, &OpusWriter::on_close};
  OggOpusComments *comments = ope_comments_create();
  if (comments == nullptr)
    throw RuntimeError("cannot encode opus audio: out of memory");
  int status = OPE_OK;
  // Family 0: one or two channels without a mapping table.
  encoder_ = ope_encoder_create_callbacks(&callbacks, this, comments, kOpusRate, 1, 0, &status);
  ope_comments_destroy(comments); // the encoder keeps a copy
  if (encoder_ == nullptr)
    check(status == OPE_OK ? OPE_ALLOC_FAIL : status, "libopusenc could not start");
  try {
    check(ope_encoder_ctl(encoder_, OPUS_SET_BITRATE(kOpusBitrate)), "bit rate");
    check(ope_encoder_ctl(encoder_, OPUS_SET_VBR(1)), "variable bit rate");
    check(ope_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(kOpusComplexity)), "complexity");
    check(ope_encoder_ctl(encoder_, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_60_MS)),
          "frame duration");
    // libopusenc holds back up to two seconds of audio before it encodes, to be able to end a
    // stream anywhere; a file that streams encodes each frame once it is whole.
    check(ope_encoder_ctl(encoder_, OPE_SET_DECISION_DELAY(0)), "decision delay");
    check(ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(kOpusRate * kOpusPageLatencyMs / 1000)),
          "page latency");
    // libopusenc would take rand()'s next number.
    std::random_device random;
    const auto serial = static_cast<int>(random() & 0x7FFFFFFF);
    check(ope_encoder_ctl(encoder_, OPE_SET_SERIALNO(serial)), "serial number");
  } catch (...) {
    ope_encoder_destroy(encoder_);
    throw;
  }
}

OpusWriter::~OpusWriter() { ope_encoder_destroy(encoder_); }

int OpusWriter::on_write(void *self, const unsigned char *bytes, int length) {
  static_cast<OpusWriter *>(self)->bytes_.append(reinterpret_cast<const char *>(bytes),
                                                 static_cast<std::size_t>(length));
  return 0;
}

int OpusWriter::on_close(void *) { return 0; }

void OpusWriter::write(std::span<const float> samples) {
  if (closed_)
    throw RuntimeError("the opus file is closed");
  for_each_piece_within_full_scale(samples, [this](std::span<const float> piece) {
    check(ope_encoder_write_float(encoder_, piece.data(), static_cast<int>(piece.size())),
          "encoding");
  });
}

void OpusWriter::close() {
  if (closed_)
    return;
  closed_ = true;
  check(ope_encoder_drain(encoder_), "the last pages");
}

std::string OpusWriter::take() { return std::exchange(bytes_, {}); }

} // namespace sorrely::codec
