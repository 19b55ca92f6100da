#include "sorrely/codec/mp3_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <lame/lame.h>

#include "sorrely/base/errors.h"
#include "sorrely/codec/full_scale.h"

namespace sorrely::codec {
namespace {

// What LAME may give back for one piece (full_scale.h): its documented worst case, 1.25 times the
// samples plus 7200 bytes (which also holds what a flush gives).
constexpr std::size_t kOutBytes = kPieceSamples * 5 / 4 + 7200;

} // namespace

Mp3Writer::Mp3Writer(int rate, Layout layout) : layout_(layout), out_(kOutBytes, '\0') {
  lame_ = lame_init();
  if (lame_ == nullptr)
    throw RuntimeError("cannot encode mp3 audio: LAME could not start");
  lame_set_in_samplerate(lame_, rate);
  // Left to itself, LAME may pick a lower rate for the bit rate; the file keeps the input's.
  lame_set_out_samplerate(lame_, rate);
  lame_set_num_channels(lame_, 1);
  lame_set_mode(lame_, MONO);
  lame_set_VBR(lame_, vbr_off);
  lame_set_brate(lame_, kMp3BitrateKbps);
  lame_set_quality(lame_, kMp3Quality);
  lame_set_write_id3tag_automatic(lame_, 0);
  // The info frame's place is the first frame LAME gives out.
  lame_set_bWriteVbrTag(lame_, layout == Layout::kWholeFile ? 1 : 0);
  if (lame_init_params(lame_) < 0) {
    lame_close(lame_);
    throw RuntimeError(fmt::format("cannot encode mp3 audio at {} Hz", rate));
  }
}

Mp3Writer::~Mp3Writer() { lame_close(lame_); }

void Mp3Writer::write(std::span<const float> samples) {
  if (closed_)
    throw RuntimeError("the mp3 file is closed");
  for_each_piece_within_full_scale(samples, [this](std::span<const float> piece) {
    // One channel: LAME reads the left one only.
    const int got = lame_encode_buffer_ieee_float(
        lame_, piece.data(), nullptr, static_cast<int>(piece.size()),
        reinterpret_cast<unsigned char *>(out_.data()), static_cast<int>(out_.size()));
    if (got < 0)
      throw RuntimeError(fmt::format("cannot encode mp3 audio: LAME failed ({})", got));
    bytes_.append(out_.data(), static_cast<std::size_t>(got));
  });
}

void Mp3Writer::close() {
  if (closed_)
    return;
  closed_ = true;
  const int got = lame_encode_flush(lame_, reinterpret_cast<unsigned char *>(out_.data()),
                                    static_cast<int>(out_.size()));
  if (got < 0)
    throw RuntimeError(fmt::format("cannot encode mp3 audio: LAME failed ({})", got));
  bytes_.append(out_.data(), static_cast<std::size_t>(got));
  if (layout_ == Layout::kWholeFile) {
    // The info frame goes where LAME kept its place, at the very front (there is no ID3 tag).
    const std::size_t n =
        lame_get_lametag_frame(lame_, reinterpret_cast<unsigned char *>(out_.data()), out_.size());
    if (n == 0 || n > bytes_.size())
      throw RuntimeError("cannot encode mp3 audio: LAME gave no info frame");
    std::memcpy(bytes_.data(), out_.data(), n);
  }
}

std::string Mp3Writer::take() {
  if (layout_ == Layout::kWholeFile && !closed_)
    return {};
  return std::exchange(bytes_, {});
}

} // namespace sorrely::codec
