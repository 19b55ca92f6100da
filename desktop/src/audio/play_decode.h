#pragma once

// Turning the page's base64 WAV text into mono samples, on the command dispatcher, so that the
// audio thread only resamples and queues.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::audio {

struct DecodedAudio {
  std::vector<float> samples; // mono
  std::uint32_t sample_rate = 0;
  std::string error; // the page's error text; empty on success
  bool ok() const { return error.empty(); }
};

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Trimming, strict base64, the WAV reader and the mix-down.
DecodedAudio decode_play_audio(std::string_view wav_base64);

} // namespace fernwick::audio
