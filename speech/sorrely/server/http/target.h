#pragma once

// The request target as routes use it: the path, percent-decoded, and the query parameters.

#include <string>
#include <string_view>

#include "sorrely/server/http/message.h"

namespace sorrely::server::http {

// %XX sequences become their byte (a malformed one stays as it is); with `plus_is_space`, "+"
// becomes a space, as in query strings.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Sets request.path and request.query from request.target ("/a%20b?x=1&y" gives the path
// "/a b" and the parameters x = "1", y = "").
void split_target(Request &request);

} // namespace sorrely::server::http
