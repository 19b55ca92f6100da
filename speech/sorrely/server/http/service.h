#pragma once

// What the transport serves: the application's decisions on each request, called on the I/O
// threads. The transport reads, frames and writes; the service judges and answers.

#include <optional>

#include "sorrely/server/http/message.h"
#include "sorrely/server/http/router.h"

namespace sorrely::server::http {

struct HeadDecision {
  // The route that takes the request; its body is read (up to the route's limit) and its handler
  // runs.
  const Route *route = nullptr;
  // Or the answer given from the head alone: the body is never read (and the connection closes
  // after the answer when the request announced one).
  std::optional<Response> answer;
};

// A request refused for its framing before it could be judged.
struct Malformation {
  int status = 400;        // 400, 413, 431 or 501
  bool bad_length = false; // a Content-Length that is not plain digits, or two different ones
};

class Service {
public:
  virtual ~Service() = default;
  // The answer to a request refused for its framing, when the application words it itself (else
  // the transport's {"detail": ...}). `partial_head` holds what could be read of the head: its
  // request line and the fields before the fault. It is sent as it is, and the connection closes.
  virtual std::optional<Response> on_malformed(const Request &partial_head,
                                               const Malformation &fault) {
    (void)partial_head;
    (void)fault;
    return std::nullopt;
  }
  // A request whose head has been read and found well framed, before any byte of its body. Must
  // not wait.
  virtual HeadDecision on_head(const Request &head) = 0;
  // Every answer to a request that reached on_head, unless it is bare, just before it is sent:
  // where the layers add their headers.
  virtual void on_answer(const Request &request, Response &response) = 0;
  // Once the answer to a request has been written, or could not be.
  virtual void on_done(const Request &request, int status) = 0;
};

} // namespace sorrely::server::http
