#include "audio/play_decode.h"

#include "audio/wav_reader.h"
#include "tessra/base64.h"

namespace fernwick::audio {
namespace {

// The UTF-8 encodings of the White_Space characters outside ASCII.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading_space(std::string_view s) {
  if (s.empty())
    return 0;
  if (is_ascii_space(s.front()))
    return 1;
  for (const auto w : kWideSpaces) {
    if (s.starts_with(w))
      return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty())
    return 0;
  if (is_ascii_space(s.back()))
    return 1;
  for (const auto w : kWideSpaces) {
    if (s.ends_with(w))
      return w.size();
  }
  return 0;
}

} // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = leading_space(text))
    text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text))
    text.remove_suffix(n);
  return text;
}

Result<DecodedAudio> decode_play_audio(std::string_view wav_base64) {
  auto decoded = tessra::base64_decode(trim_unicode_space(wav_base64));
  if (!decoded.ok())
    return Unexpected("base64 decode: " + decoded.error);
  auto wav = read_wav(decoded.bytes, WavLayout::Mono);
  if (!wav)
    return Unexpected("wav read: " + wav.error());
  if (wav->samples.empty())
    return Unexpected("decoded WAV had no samples");
  return DecodedAudio{std::move(wav->samples), wav->format.sample_rate};
}

} // namespace fernwick::audio
