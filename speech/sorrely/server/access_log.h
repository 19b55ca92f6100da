#pragma once

// The HTTP server's own log, apart from the engine's loggers: one line per answered request
// at informational level, shown when the server's log level (serve --log-level) lets it through.

#include <string>

#include <httplib.h>

namespace sorrely::server {

// Installs the access log on `http` at the level named by `level` (critical, error, warning,
// info, debug or trace). ValueError for another name.
void install_access_log(httplib::Server &http, const std::string &level);

// The access line of one exchange: `{address}:{port} - "{method} {target} {version}" {status}`,
// with control characters and non-ASCII bytes of the client's text written as \xNN.
std::string access_line(const httplib::Request &req, const httplib::Response &res);

} // namespace sorrely::server
