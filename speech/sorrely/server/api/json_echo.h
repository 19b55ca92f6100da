#pragma once

// A piece of a request body written back as compact JSON text, for validation answers that echo
// what a client sent, without building the value: exactly the text that parsing it into a
// nlohmann::json and dumping that would give (object members sorted by name, a repeated name
// keeping its last value, numbers and strings in the library's own notation), in about the
// memory of the text itself and with no recursion, however deeply it nests.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorrely::server {

// `text` must be one JSON value that parse_json_events accepts (a piece of a body that was read
// whole); anything else gives "null".
std::string compact_json_echo(std::string_view text);

// A scalar as compact JSON text (bytes that are not UTF-8 become U+FFFD).
std::string compact_json_scalar(const nlohmann::json &scalar);

} // namespace sorrely::server
