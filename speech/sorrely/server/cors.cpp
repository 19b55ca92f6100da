#include "sorrely/server/cors.h"

#include <algorithm>

namespace sorrely::server {
namespace {

constexpr const char *kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr int kPreflightMaxAgeSeconds = 600;

void add_vary_origin(http::Response &res) {
  const std::string *vary = res.headers.find("Vary");
  if (vary == nullptr) {
    res.headers.set("Vary", "Origin");
  } else if (vary->find("Origin") == std::string::npos) {
    res.headers.set("Vary", *vary + ", Origin");
  }
}

} // namespace

bool CorsPolicy::is_allowed(const std::string &origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool CorsPolicy::is_preflight(const http::Request &req) {
  return req.method == "OPTIONS" && req.headers.has("Origin") &&
         req.headers.has("Access-Control-Request-Method");
}

http::Response CorsPolicy::answer_preflight(const http::Request &req) const {
  const std::string origin = req.headers.get("Origin");
  const bool allowed = is_allowed(origin);
  http::Response res =
      allowed ? http::Response::content(200, "text/plain; charset=utf-8", "OK")
              : http::Response::content(400, "text/plain; charset=utf-8", "Disallowed CORS origin");
  res.headers.set("Vary", "Origin");
  res.headers.set("Access-Control-Allow-Methods", kAllMethods);
  res.headers.set("Access-Control-Max-Age", std::to_string(kPreflightMaxAgeSeconds));
  if (const std::string *asked = req.headers.find("Access-Control-Request-Headers")) {
    // Every header is allowed: the requested ones are granted as asked.
    res.headers.set("Access-Control-Allow-Headers", *asked);
  }
  if (allowed)
    res.headers.set("Access-Control-Allow-Origin", origin);
  return res;
}

void CorsPolicy::decorate(const http::Request &req, http::Response &res) const {
  const std::string *origin = req.headers.find("Origin");
  if (origin == nullptr || !is_allowed(*origin) || res.headers.has("Access-Control-Allow-Origin"))
    return;
  res.headers.set("Access-Control-Allow-Origin", *origin);
  add_vary_origin(res);
}

} // namespace sorrely::server
