#pragma once

// How the server quotes a client's text inside its error messages, so that white space, quotes
// and control characters stay visible and one message stays one line.

#include <string>
#include <string_view>

namespace sorrely::server {

// The text between single quotes, or between double quotes when it holds a single quote and no
// double quote. Backslashes and the chosen quote are escaped; tab, line feed and carriage return
// become \t, \n, \r; other control, format, separator (but the ASCII space), private-use and
// unassigned characters become \xHH, \uHHHH or \UHHHHHHHH. Bytes that are not UTF-8 become \xHH.
std::string quote_text(std::string_view text);

}  // namespace sorrely::server
