/*
 * Reads a listing's limit strictly and builds the JSON list of voices, styles and aliases, cut off
 * at that limit.
 */
#include "sorrely/openai/voice_listing.h"

#include <algorithm>

#include <fmt/format.h>

#include "sorrely/text/quote.h"

namespace sorrely::openai {

std::size_t parse_voice_limit(std::string_view value) {
  // Shared by the three refusals, so each quotes the whole value, leading zeros included.
  const auto refuse = [&] {
    return InvalidLimit(fmt::format("limit must be a whole number from 1 to {}, got {}",
                                    kMaxVoiceLimit, quote_text(value)));
  };
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw refuse();
  }
  // For "000" the search gives npos, and min turns it into the size, since substr throws when it
  // starts past the end. The empty rest then means zero.
  const std::string_view digits =
      value.substr(std::min(value.find_first_not_of('0'), value.size()));
  // More digits than the largest limit has cannot be in range (and cannot overflow below).
  if (digits.empty() || digits.size() > 4)
    throw refuse();
  // With four digits at most, n stays within 9999; "1001" gets this far and is refused by the
  // comparison below.
  std::size_t n = 0;
  for (const char c : digits)
    n = n * 10 + static_cast<std::size_t>(c - '0');
  if (n > kMaxVoiceLimit)
    throw refuse();
  return n;
}

nlohmann::ordered_json voices_listing(const std::vector<std::string> &builtin,
                                      const std::vector<std::string> &imported,
                                      const VoiceMap &aliases, std::optional<std::size_t> limit) {
  nlohmann::ordered_json voices = nlohmann::ordered_json::array();
  // No limit becomes the largest size_t, so add needs just one test.
  const std::size_t most = limit.value_or(static_cast<std::size_t>(-1));
  const auto add = [&](const std::string &id, const std::string &name) {
    if (voices.size() < most)
      voices.push_back({{"id", id}, {"name", name}});
  };
  for (const std::string &v : builtin)
    add(v, v);
  for (const std::string &v : imported)
    add(v, v);
  const auto is_voice = [&](const std::string &name) {
    return std::find(builtin.begin(), builtin.end(), name) != builtin.end() ||
           std::find(imported.begin(), imported.end(), name) != imported.end();
  };
  for (const VoiceAlias &a : aliases.aliases()) {
    // A skipped alias takes no place in the limit.
    if (!is_voice(a.alias))
      add(a.alias, fmt::format("{} ({})", a.alias, a.voice));
  }
  return {{"voices", std::move(voices)}};
}

} // namespace sorrely::openai
