#include "sorrely/server/request_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "sorrely/text/quote.h"
#include "tessra/ascii.h"

namespace sorrely::server {
namespace {

// Looks at the form only, one to five digits, so "localhost:" with nothing after the colon is
// refused.
bool is_port(std::string_view digits) {
  return !digits.empty() && digits.size() <= 5 &&
         std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

bool RequestGuard::is_loopback_host_header(std::string_view value) {
  const std::string host = tessra::ascii_lower(value);
  std::string_view name = host;
  std::string_view rest;
  // Brackets come first because the address inside has colons of its own. "[::1]:8080" splits into
  // "[::1]" and ":8080"; cutting at the first colon would leave "[". Both views point into `host`,
  // which must outlive them.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos)
      return false;
    name = std::string_view(host).substr(0, close + 1);
    rest = std::string_view(host).substr(close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    name = std::string_view(host).substr(0, colon);
    rest = std::string_view(host).substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1))))
    return false;
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool RequestGuard::is_loopback_listen_host(std::string_view host) {
  const std::string name = tessra::ascii_lower(host);
  if (name == "localhost" || name == "::1" || name == "[::1]")
    return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<ApiError> RequestGuard::inspect(const http::Headers &headers) const {
  const auto hosts = headers.values("Host");
  if (check_host_) {
    for (const auto host : hosts) {
      if (!is_loopback_host_header(host)) {
        return ApiError{403, "host_not_allowed",
                        fmt::format("host {} is not allowed: this server answers only to "
                                    "127.0.0.1, localhost and [::1]",
                                    quote_text(std::string(host)))};
      }
    }
  }
  // The server's own origin is the one its own pages (the API documentation) are served from:
  // the address the client asked for. It is only trusted when the client named one address.
  std::optional<std::string> own_origin;
  if (hosts.size() == 1)
    own_origin = "http://" + std::string(hosts.front());
  for (const auto origin_view : headers.values("Origin")) {
    const std::string origin(origin_view);
    const bool listed = std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
                        allowed_origins_.end();
    if (!listed && origin != own_origin) {
      return ApiError{
          403, "origin_not_allowed",
          fmt::format("origin {} is not allowed to use this server", quote_text(origin))};
    }
  }
  return std::nullopt;
}

} // namespace sorrely::server
