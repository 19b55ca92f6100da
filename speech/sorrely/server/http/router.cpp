/*
 * Looks up routes by exact method and path in a linear scan, where the first one added wins.
 */
#include "sorrely/server/http/router.h"

#include <algorithm>

namespace sorrely::server::http {

void Router::add(Route route) { routes_.push_back(std::move(route)); }

Router::Match Router::find(std::string_view method, std::string_view path) const {
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  Match match;
  for (const auto &route : routes_) {
    if (route.path != path)
      continue;
    if (route.method == wanted) {
      match.route = &route;
      // Methods noted from earlier routes of this path are dropped, since they matter just when no
      // route fits.
      match.allowed.clear();
      return match;
    }
    if (std::find(match.allowed.begin(), match.allowed.end(), route.method) ==
        match.allowed.end()) {
      match.allowed.push_back(route.method);
    }
  }
  return match;
}

} // namespace sorrely::server::http
