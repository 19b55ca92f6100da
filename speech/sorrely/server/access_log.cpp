#include "sorrely/server/access_log.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"

namespace sorrely::server {
namespace {

// What a client sent reaches a terminal or a log file: no byte of it may start a new line or
// move the cursor.
std::string visible(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

spdlog::level::level_enum level_named(const std::string &name) {
  for (const char *known : {"critical", "error", "warning", "info", "debug", "trace"}) {
    if (name == known)
      return spdlog::level::from_str(name);
  }
  throw ValueError(fmt::format("unknown log level '{}'", visible(name)));
}

} // namespace

std::string access_line(const http::Request &req, int status) {
  return fmt::format("{}:{} - \"{} {} {}\" {}", req.remote_address, req.remote_port,
                     visible(req.method), visible(req.target), visible(req.version_text()), status);
}

AccessLog make_access_log(const std::string &level) {
  auto log = make_separate_logger("http", level_named(level));
  return [log](const http::Request &req, int status) {
    if (log->should_log(spdlog::level::info))
      log->info("{}", access_line(req, status));
  };
}

} // namespace sorrely::server
