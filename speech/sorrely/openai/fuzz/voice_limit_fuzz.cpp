// The voice listing's `limit` on any bytes (the transport hands over the query value decoded):
// a whole number from 1 to kMaxVoiceLimit written in decimal digits alone, or a refusal of one
// line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorrely/openai/voice_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    const std::size_t limit = sorrely::openai::parse_voice_limit(text);
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (limit < 1 || limit > sorrely::openai::kMaxVoiceLimit || !digits)
      std::abort();
  } catch (const sorrely::openai::InvalidLimit &e) {
    if (std::string_view(e.what()).find('\n') != std::string_view::npos)
      std::abort();
  }
  return 0;
}
