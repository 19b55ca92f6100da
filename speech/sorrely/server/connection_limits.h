#pragma once

// Time and size bounds of one client connection of the speech server.

#include <chrono>
#include <cstddef>

namespace sorrely::server {

struct ConnectionLimits {
  // The request line and headers must be complete this long after their first byte.
  std::chrono::milliseconds head_timeout{10000};
  // The body must be complete this long after the end of the head.
  std::chrono::milliseconds body_timeout{60000};
  // A kept-alive connection may wait this long for its next request.
  std::chrono::milliseconds idle_timeout{5000};
  // Longest wait for any single read or write while a request is being served.
  std::chrono::milliseconds io_timeout{5000};
  // A head that grows past this without ending is refused (431).
  std::size_t max_head_bytes = 64 * 1024;
  // Workers only take requests whose head has arrived; connections waiting for one hold none.
  // A worker reads the body (so that a request refused from its headers is answered at once),
  // and syntheses wait on the engine's lock inside a worker, so the pool is sized for many
  // clients at once rather than for the cores.
  std::size_t worker_threads = 256;
  std::size_t keep_alive_max_requests = 1000;
};

} // namespace sorrely::server
