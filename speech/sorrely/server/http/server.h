#pragma once

// The HTTP server: connections are read and written asynchronously on a few I/O threads (Boost
// Asio and Beast), so a slow or silent client holds a socket and a little memory but never a
// thread; handlers that take time run on a bounded work queue beside them. Requests written back
// to back on one connection are answered in order.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sorrely/server/http/limits.h"
#include "sorrely/server/http/service.h"

namespace sorrely::server::http {

class Server {
public:
  Server(Service &service, const ConnectionLimits &limits = {});
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  const ConnectionLimits &limits() const;

  // Binds host:port (0: any free port) and listens; returns the port. Raises the open-file limit
  // first. Throws std::runtime_error when the address cannot be bound (a port another server
  // holds included).
  int bind(const std::string &host, int port);
  // Serves until stop(); returns once the I/O threads and the work queue have ended.
  void run();
  // From any thread: stops accepting, closes every connection (work for their requests is told
  // that the client has gone) and makes run() return.
  void stop();

  // Runs `job` on the work queue; false when the queue is full or stopping.
  bool post_work(std::function<void()> job);

  // The number of connections open now (for tests and benchmarks).
  std::size_t connections() const;

  struct Core;

private:
  std::unique_ptr<Core> core_;
};

} // namespace sorrely::server::http
