#pragma once

// GET /v1/audio/voices of the OpenAI-compatible profile: {"voices": [{"id", "name"}]}, the
// served model's built-in voices, then its imported styles, then the aliases of the voice map
// (an alias that has become the name of an imported style since start is left out: the style
// wins), at most `limit` of them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorrely/base/errors.h"
#include "sorrely/openai/voice_map.h"

namespace sorrely::openai {

// The largest `limit` a listing takes.
inline constexpr std::size_t kMaxVoiceLimit = 1000;

// A `limit` query value that is not a whole number from 1 to kMaxVoiceLimit. The route answers
// it with 400 (code "invalid_limit") and the message, rather than guessing what was meant.
class InvalidLimit : public ValueError {
public:
  using ValueError::ValueError;
};

// The value of `limit` as the query gives it: decimal digits only (no sign, space or fraction;
// leading zeros allowed), from 1 to kMaxVoiceLimit. InvalidLimit otherwise, quoting the value.
std::size_t parse_voice_limit(std::string_view value);

// Each voice's "id" is the name a request sends; "name" is the same for a voice, and
// "alias (voice)" for an alias, so a voice picker shows where it leads.
nlohmann::ordered_json voices_listing(const std::vector<std::string> &builtin,
                                      const std::vector<std::string> &imported,
                                      const VoiceMap &aliases,
                                      std::optional<std::size_t> limit = std::nullopt);

} // namespace sorrely::openai
