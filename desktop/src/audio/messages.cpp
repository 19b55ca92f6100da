/*
 * Maps the page's lower-case role words to the enum; the capitalised display names do not parse
 * back.
 */
#include "audio/messages.h"

namespace fernwick::audio {

std::optional<OutputRole> parse_output_role(std::string_view text) {
  if (text == "listen")
    return OutputRole::Listen;
  if (text == "speak")
    return OutputRole::Speak;
  return std::nullopt;
}

std::string_view display_name(OutputRole role) {
  return role == OutputRole::Speak ? "Speak" : "Listen";
}

} // namespace fernwick::audio
