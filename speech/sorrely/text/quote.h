#pragma once

// How outside text is quoted inside messages (the server's errors, the engine's list of
// unsupported characters), so that white space, quotes and control characters stay visible and
// one message stays one line.

#include <string>
#include <string_view>
#include <vector>

namespace sorrely {

// The text between single quotes, or between double quotes when it holds a single quote and no
// double quote. Backslashes and the chosen quote are escaped; tab, line feed and carriage return
// become \t, \n, \r; other control, format, separator (but the ASCII space), private-use and
// unassigned characters become \xHH, \uHHHH or \UHHHHHHHH. Bytes that are not UTF-8 become \xHH.
std::string quote_text(std::string_view text);

// Quoted items in brackets, as the engine's messages show lists: ['€', '☺']. Each item is quoted
// by quote_text, so a control character shows as an escape (['\x00', '\n']) and never reaches
// the message as itself.
std::string quoted_list(const std::vector<std::string> &items);

} // namespace sorrely
