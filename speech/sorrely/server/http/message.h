#pragma once

// The server's own request and answer, as every route sees them: no route depends on the library
// that carries them over the network.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorrely/server/http/headers.h"

namespace sorrely::server::http {

// The parameters of a request's query string, decoded ("+" is a space), in order. Names compare
// exactly.
class Query {
public:
  void add(std::string name, std::string value);
  bool has(std::string_view name) const;
  // The first value of that name, or empty.
  std::string get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t size() const { return params_.size(); }

private:
  std::vector<std::pair<std::string, std::string>> params_;
};

struct Request {
  std::string method; // as sent: "GET", "POST", ...
  std::string target; // as sent
  std::string path;   // the target up to "?", percent-decoded
  Query query;
  int version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remote_address;
  int remote_port = 0;

  std::string version_text() const;
  // True when the request announces a body (a length above zero or chunked transfer).
  bool has_body_framing() const;
};

// An answer's body made while it is sent: the transport asks for one piece at a time and writes
// it before it asks again, so what waits in memory is what the source holds.
class BodySource {
public:
  struct Piece {
    std::string bytes;
    bool last = false;   // the body is complete after these bytes
    bool broken = false; // the body cannot be completed: the connection ends without its end mark
  };
  using Deliver = std::function<void(Piece)>;

  virtual ~BodySource() = default;
  // Asks for the next piece. `deliver` is called exactly once, on any thread, possibly before
  // pull returns; pull is not called again before that.
  virtual void pull(Deliver deliver) = 0;
  // The reader has gone or stopped reading: no further pull comes, and a pending one may never
  // be delivered.
  virtual void cancel() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this source's pieces, sent with chunked transfer; `body` is ignored.
  std::shared_ptr<BodySource> stream;
  // The connection ends after this answer, which then carries only its content type, its length
  // and "Connection: close".
  bool close = false;
  // Sent as it is: no layer adds headers (answers given before the cross-origin layer, the outer
  // error answer).
  bool bare = false;
  // Whatever must live until the answer has been written or dropped (a share of the memory
  // budget, for instance).
  std::shared_ptr<const void> hold;

  static Response content(int status, std::string content_type, std::string body);
};

// The standard reason phrase of a status ("Not Found"); "Error" for unusual ones.
std::string_view reason_phrase(int status);

// The framework-style answer of what no route produced: {"detail": "<reason phrase>"}.
Response detail_answer(int status);
Response detail_answer(int status, std::string_view detail);

} // namespace sorrely::server::http
