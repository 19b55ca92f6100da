// Any text through the strict base64 decoder and the page-side decoding of audio_play: no
// crash, and whatever decodes is canonical (encoding it again gives the same text).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/play_decode.h"
#include "tessra/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto decoded = tessra::base64_decode(text);
  if (decoded) {
    if (tessra::base64_encode(*decoded) != text)
      std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }
  // Arbitrary bytes always survive a round trip.
  const auto again = tessra::base64_decode(tessra::base64_encode(text));
  if (!again ||
      std::string_view(reinterpret_cast<const char *>(again->data()), again->size()) != text) {
    std::abort();
  }
  const auto audio = fernwick::audio::decode_play_audio(text);
  // Decoded audio is never empty, and a refusal always says why.
  if (audio ? audio->samples.empty() : audio.error().empty())
    std::abort();
  return 0;
}
