#pragma once

// Small text helpers of the server's request handling.

#include <string>
#include <string_view>

namespace sorrely::server {

// `text` without white space at either end (the engine's notion of white space); text that is
// not UTF-8 is trimmed of ASCII white space only.
std::string trim_text(std::string_view text);

} // namespace sorrely::server
