#pragma once

// Who may send requests to the server. Every web page the user opens runs on this computer and
// can reach a loopback port; browsers send its requests without asking first, and the
// cross-origin layer only keeps the page from reading the answer. So, from the headers alone and
// before any body is read:
//  - a request that names a foreign Origin (neither a configured origin nor the server's own) is
//    refused;
//  - while the server listens on a loopback address, a request whose Host is not a loopback name
//    (what a page sends after pointing its own name at 127.0.0.1) is refused.
// Requests without an Origin (native clients, scripts, the command line) are not affected.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/server/api/http_util.h"
#include "sorrely/server/http/headers.h"

namespace sorrely::server {

class RequestGuard {
public:
  explicit RequestGuard(std::vector<std::string> allowed_origins)
      : allowed_origins_(std::move(allowed_origins)) {}

  // The address the server listens on: a loopback one turns the Host check on (the default,
  // before any bind), any other one off.
  void set_listen_host(const std::string &host) { check_host_ = is_loopback_listen_host(host); }
  bool checks_host() const { return check_host_; }

  // 403 "host_not_allowed" or "origin_not_allowed", or nothing for a request that may go on.
  std::optional<ApiError> inspect(const http::Headers &headers) const;

  // "127.0.0.1", "localhost" (any case), "[::1]", each alone or with a decimal port.
  static bool is_loopback_host_header(std::string_view value);
  // An address in 127.0.0.0/8, "::1" (bracketed or not) or "localhost".
  static bool is_loopback_listen_host(std::string_view host);

private:
  std::vector<std::string> allowed_origins_;
  bool check_host_ = true;
};

} // namespace sorrely::server
