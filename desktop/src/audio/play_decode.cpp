#include "audio/play_decode.h"

#include "audio/wav_reader.h"
#include "tessra/base64.h"
#include "tessra/utf8.h"
#include "tessra/white_space.h"

namespace fernwick::audio {
namespace {

// The byte length of the white space character that `text` starts with (when `from_end`, ends
// with), or 0. White space characters take at most three bytes in UTF-8.
std::size_t white_space_at(std::string_view text, bool from_end) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto sequence =
        tessra::utf8::next(from_end ? text.substr(text.size() - length) : text.substr(0, length));
    if (sequence.code_point && sequence.length == length)
      return tessra::is_unicode_white_space(*sequence.code_point) ? length : 0;
  }
  return 0;
}

} // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = white_space_at(text, false))
    text.remove_prefix(n);
  while (const std::size_t n = white_space_at(text, true))
    text.remove_suffix(n);
  return text;
}

Result<DecodedAudio> decode_play_audio(std::string_view wav_base64) {
  auto decoded = tessra::base64_decode(trim_unicode_space(wav_base64));
  if (!decoded)
    return Unexpected("base64 decode: " + decoded.error());
  auto wav = read_wav(*decoded, WavLayout::Mono);
  if (!wav)
    return Unexpected("wav read: " + wav.error());
  if (wav->samples.empty())
    return Unexpected("decoded WAV had no samples");
  return DecodedAudio{std::move(wav->samples), wav->format.sample_rate};
}

} // namespace fernwick::audio
