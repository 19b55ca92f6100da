#pragma once

// Letter case of protocol text (URL schemes, host names, header values): only A-Z change, whatever
// the process's locale, and every other byte, UTF-8 included, stays as it is.

#include <string>
#include <string_view>

namespace tessra {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

} // namespace tessra
