#pragma once

// The four-byte header of an MPEG audio Layer III frame: enough to know a frame's length and
// bit rate without decoding it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sorrely::codec {

struct MpegFrameHeader {
  int bitrate_kbps = 0;
  int sample_rate = 0;
  std::size_t length = 0; // bytes of the whole frame, header included
};

// The header at the start of `bytes` (at least four bytes), or nothing when they are not the
// header of a Layer III frame of MPEG-1, 2 or 2.5 with a fixed bit rate index.
std::optional<MpegFrameHeader> parse_mpeg_frame_header(std::string_view bytes);

} // namespace sorrely::codec
