// The voice map loader on any bytes: it either gives a table whose every alias is a valid name
// mapping to one of the voices, or refuses with a one-line message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/openai/voice_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::vector<std::string> voices = {"F1", "F2", "M1", "M2", "my-voice"};
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    const auto map = sorrely::openai::VoiceMap::parse(text, voices);
    for (const auto &a : map.aliases()) {
      if (a.alias.empty() || a.alias.size() > 64 ||
          std::find(voices.begin(), voices.end(), a.voice) == voices.end() ||
          std::find(voices.begin(), voices.end(), a.alias) != voices.end()) {
        std::abort();
      }
    }
    if (map.aliases().size() > sorrely::openai::kMaxVoiceMapEntries)
      std::abort();
  } catch (const sorrely::openai::VoiceMapError &e) {
    if (std::string_view(e.what()).find('\n') != std::string_view::npos)
      std::abort();
  }
  return 0;
}
