#pragma once

// The languages the models know: the text front end wraps each text in its language's tags and
// refuses any other code. The model catalogue (sorrely/config/config.h) shows them too.

#include <string>
#include <vector>

namespace sorrely {

inline const std::vector<std::string> SUPPORTED_LANGUAGES = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};
inline const std::string UNKNOWN_LANGUAGE = "na";
// SUPPORTED_LANGUAGES followed by UNKNOWN_LANGUAGE (32 codes).
inline const std::vector<std::string> AVAILABLE_LANGUAGES = [] {
  auto all = SUPPORTED_LANGUAGES;
  all.push_back(UNKNOWN_LANGUAGE);
  return all;
}();
inline const std::string DEFAULT_LANGUAGE = "en";

} // namespace sorrely
