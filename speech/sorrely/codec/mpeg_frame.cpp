#include "sorrely/codec/mpeg_frame.h"

namespace sorrely::codec {
namespace {

// Layer III bit rates in kbit/s by index 1..14 (0 is "free format", 15 is invalid).
constexpr int kMpeg1Bitrates[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                    112, 128, 160, 192, 224, 256, 320};
constexpr int kMpeg2Bitrates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};

} // namespace

std::optional<MpegFrameHeader> parse_mpeg_frame_header(std::string_view bytes) {
  if (bytes.size() < 4)
    return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Eleven set bits of frame sync.
  if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0)
    return std::nullopt;
  const int version = (b(1) >> 3) & 0x3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
  const int layer = (b(1) >> 1) & 0x3;   // 1: Layer III
  const int bitrate_index = (b(2) >> 4) & 0xF;
  const int rate_index = (b(2) >> 2) & 0x3;
  const bool padding = ((b(2) >> 1) & 0x1) != 0;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return std::nullopt;

  MpegFrameHeader h;
  const bool mpeg1 = version == 3;
  h.bitrate_kbps = mpeg1 ? kMpeg1Bitrates[bitrate_index] : kMpeg2Bitrates[bitrate_index];
  h.sample_rate = kMpeg1Rates[rate_index] / (mpeg1 ? 1 : (version == 2 ? 2 : 4));
  // 1152 samples a frame in MPEG-1, 576 in MPEG-2 and 2.5: bytes = samples / 8 * bit rate / rate.
  const std::size_t samples_over_8 = mpeg1 ? 144 : 72;
  h.length = samples_over_8 * static_cast<std::size_t>(h.bitrate_kbps) * 1000 /
                 static_cast<std::size_t>(h.sample_rate) +
             (padding ? 1 : 0);
  return h;
}

} // namespace sorrely::codec
