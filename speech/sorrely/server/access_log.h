#pragma once

// The HTTP server's own log, apart from the engine's loggers: one line per answered request
// at informational level, shown when the server's log level (serve --log-level) lets it through.

#include <functional>
#include <string>

#include "sorrely/server/http/message.h"

namespace sorrely::server {

using AccessLog = std::function<void(const http::Request &, int status)>;

// The access log at the level named by `level` (critical, error, warning, info, debug or trace).
// ValueError for another name.
AccessLog make_access_log(const std::string &level);

// The access line of one exchange: `{address}:{port} - "{method} {target} {version}" {status}`,
// with control characters and non-ASCII bytes of the client's text written as \xNN.
std::string access_line(const http::Request &req, int status);

} // namespace sorrely::server
