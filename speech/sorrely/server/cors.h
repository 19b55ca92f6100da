#pragma once

// The cross-origin layer, installed only when the server is given origins. Origins are compared
// as exact texts; every method and request header is allowed; credentials are not, and no
// response header is exposed beyond those browsers always expose.

#include <string>
#include <vector>

#include "sorrely/server/http/message.h"

namespace sorrely::server {

class CorsPolicy {
public:
  explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  bool is_allowed(const std::string &origin) const;

  // An OPTIONS request with an Origin and an Access-Control-Request-Method header.
  static bool is_preflight(const http::Request &req);

  // The layer's own answer to a preflight: 200 for a listed origin, 400 otherwise (without
  // Access-Control-Allow-Origin, so the browser refuses).
  http::Response answer_preflight(const http::Request &req) const;

  // Names the request's origin on a response when that origin is listed.
  void decorate(const http::Request &req, http::Response &res) const;

private:
  std::vector<std::string> origins_;
};

} // namespace sorrely::server
