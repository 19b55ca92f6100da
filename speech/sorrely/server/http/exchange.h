#pragma once

// One request being answered. A handler answers once, from any thread and at any time (a stream
// answers when its first piece is ready and goes on producing); meanwhile the transport watches
// the connection and tells whether the client is still there.

#include <atomic>
#include <functional>
#include <memory>

#include "sorrely/server/http/message.h"

namespace sorrely::server::http {

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  using Deliver = std::function<void(Response)>;

  // `hold` lives as long as the exchange (the transport's share of its body budget).
  Exchange(Request request, Deliver deliver, std::shared_ptr<const void> hold = nullptr);
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  const Request &request() const { return request_; }
  Request &request() { return request_; }

  // Hands the answer to the transport; calls after the first are ignored.
  void answer(Response response);
  bool answered() const { return answered_.load(); }

  // True once the client has closed its connection or shut down its sending side, or the
  // connection has failed or been closed by the server. Bytes the client sent ahead (a pipelined
  // request) do not count.
  bool client_gone() const { return client_gone_.load(); }
  void mark_client_gone() { client_gone_ = true; }
  // For long work that checks between steps: true once the client has gone. Keeps the exchange.
  std::function<bool()> stop_hook();

private:
  Request request_;
  Deliver deliver_;
  std::shared_ptr<const void> hold_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> client_gone_{false};
};

using Handler = std::function<void(Exchange &)>;

} // namespace sorrely::server::http
