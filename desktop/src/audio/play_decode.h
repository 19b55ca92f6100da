#pragma once

// Turning the page's base64 WAV text into mono samples, on the command dispatcher, so that the
// audio thread only resamples and queues.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace fernwick::audio {

struct DecodedAudio {
  std::vector<float> samples; // mono, never empty
  std::uint32_t sample_rate = 0;
};

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Trimming, strict base64, the WAV reader and the mix-down; the error is the page's text.
Result<DecodedAudio> decode_play_audio(std::string_view wav_base64);

} // namespace fernwick::audio
