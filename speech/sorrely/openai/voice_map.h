#pragma once

// Voice aliases of the OpenAI-compatible profile: OpenAI's voice names (alloy, ash, ...) reach
// the served model's voices through a table. The default table maps them onto the ten built-in
// voices of the catalogue's models:
//
//   alloy F1   ash M1     ballad M2   coral F2    echo M3    fable M4
//   nova F3    onyx M5    sage F4     shimmer F5  verse M1
//
// A JSON file can replace it: one object whose members map an alias to a voice name, such as
// {"alloy": "F3", "narrator": "my-voice"}. It is read once at start and refused as a whole, with
// a message naming the fault, when it is not such an object (not UTF-8 or not JSON, nested,
// another kind of value), is larger than kMaxVoiceMapBytes or holds more than
// kMaxVoiceMapEntries aliases, names an alias twice, has an alias that is not a valid name or is
// itself the name of a voice, or maps to a voice the served model does not have (its built-in
// voices and the imported styles present at start).
//
// A request's voice is looked up among the model's voices first (built-in, then imported), so an
// alias never hides a voice; only a name that is no voice goes through the table.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/base/errors.h"

namespace sorrely::openai {

inline constexpr std::size_t kMaxVoiceMapBytes = 64 * 1024;
inline constexpr std::size_t kMaxVoiceMapEntries = 256;

struct VoiceAlias {
  std::string alias;
  std::string voice;
  bool operator==(const VoiceAlias &) const = default;
};

// The default table above, in that order.
const std::vector<VoiceAlias> &default_voice_aliases();

class VoiceMapError : public ValueError {
public:
  using ValueError::ValueError;
};

class VoiceMap {
public:
  // The default table, without the aliases whose voice is not among `voices` (a model with
  // other voices keeps the aliases it can serve).
  static VoiceMap defaults(const std::vector<std::string> &voices);
  // The table in `text`, checked against the served model's `voices`. VoiceMapError, whose
  // message starts with `source`, for any fault.
  static VoiceMap parse(std::string_view text, const std::vector<std::string> &voices,
                        std::string_view source = "voice map");
  // The table in the file at `path` (a regular file of at most kMaxVoiceMapBytes), as parse()
  // with the path in the messages.
  static VoiceMap load(const std::filesystem::path &path, const std::vector<std::string> &voices);

  // The voice an alias stands for, or nothing.
  std::optional<std::string> voice_for(std::string_view alias) const;
  // The aliases in the order of the table.
  const std::vector<VoiceAlias> &aliases() const { return aliases_; }

private:
  std::vector<VoiceAlias> aliases_;
};

} // namespace sorrely::openai
