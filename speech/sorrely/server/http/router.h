#pragma once

// The routes the transport serves: what answers a method and path, where its handler runs and how
// large a body it takes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/server/http/exchange.h"

namespace sorrely::server::http {

// Where a handler runs. Inline handlers run on the connection's I/O thread and must be quick and
// never wait (health, listings, documentation); queued ones run on the work queue.
enum class Runs { kInline, kQueued };

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  Runs runs = Runs::kQueued;
  // The largest body the route reads; a larger declared length is refused from the head, and a
  // chunked body as soon as it passes the limit, with 413 (the connection then closes).
  std::size_t max_body_bytes = 0;
  // The route's own answer to a body over its limit; empty: the transport's
  // {"detail": "Request Entity Too Large"}.
  std::function<Response()> too_large;
};

class Router {
public:
  void add(Route route);

  struct Match {
    const Route *route = nullptr;
    std::vector<std::string> allowed; // the methods of the path, when the method has no route
  };
  // HEAD finds the GET route of the path (its answer is sent without the body).
  Match find(std::string_view method, std::string_view path) const;
  const std::vector<Route> &routes() const { return routes_; }

private:
  std::vector<Route> routes_;
};

} // namespace sorrely::server::http
