#pragma once

// The HTTP library's server with connections of our own: requests written back to back on one
// connection are all answered in order; a connection waiting for its next request holds no
// worker; request heads and bodies have deadlines (ConnectionLimits). Parsing, routing and
// answering stay the library's.

#include <functional>
#include <memory>

#include <httplib.h>

#include "sorrely/server/connection.h"
#include "sorrely/server/connection_limits.h"

namespace sorrely::server {

class HeadWaiter;

class HttpServer : public httplib::Server {
public:
  explicit HttpServer(const ConnectionLimits &limits = {});
  ~HttpServer() override;

  const ConnectionLimits &limits() const { return limits_; }
  // Runs on the worker once a request has been answered and its response is gone. Set before
  // listening.
  void set_after_request(std::function<void()> hook) { after_request_ = std::move(hook); }

private:
  class Workers;

  bool process_and_close_socket(socket_t sock) override;
  // Serves the requests the connection holds, one after another, then leaves it to the waiter.
  void serve(std::shared_ptr<Connection> connection);
  bool stopping() const;

  const ConnectionLimits limits_;
  Workers *workers_ = nullptr; // the task queue of the running listen, owned by the library
  std::function<void()> after_request_;
};

} // namespace sorrely::server
