#include "sorrely/server/cors.h"

#include <algorithm>

namespace sorrely::server {
namespace {

constexpr const char *kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr int kPreflightMaxAgeSeconds = 600;

void add_vary_origin(httplib::Response &res) {
  const auto it = res.headers.find("Vary");
  if (it == res.headers.end()) {
    res.set_header("Vary", "Origin");
  } else if (it->second.find("Origin") == std::string::npos) {
    it->second += ", Origin";
  }
}

} // namespace

bool CorsPolicy::is_allowed(const std::string &origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool CorsPolicy::is_preflight(const httplib::Request &req) {
  return req.method == "OPTIONS" && req.has_header("Origin") &&
         req.has_header("Access-Control-Request-Method");
}

void CorsPolicy::answer_preflight(const httplib::Request &req, httplib::Response &res) const {
  const std::string origin = req.get_header_value("Origin");
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Methods", kAllMethods);
  res.set_header("Access-Control-Max-Age", std::to_string(kPreflightMaxAgeSeconds));
  if (req.has_header("Access-Control-Request-Headers")) {
    // Every header is allowed: the requested ones are granted as asked.
    res.set_header("Access-Control-Allow-Headers",
                   req.get_header_value("Access-Control-Request-Headers"));
  }
  if (is_allowed(origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.status = 200;
    res.set_content("OK", "text/plain; charset=utf-8");
  } else {
    res.status = 400;
    res.set_content("Disallowed CORS origin", "text/plain; charset=utf-8");
  }
}

void CorsPolicy::decorate(const httplib::Request &req, httplib::Response &res) const {
  if (!req.has_header("Origin"))
    return;
  const std::string origin = req.get_header_value("Origin");
  if (!is_allowed(origin) || res.has_header("Access-Control-Allow-Origin"))
    return;
  res.set_header("Access-Control-Allow-Origin", origin);
  add_vary_origin(res);
}

} // namespace sorrely::server
