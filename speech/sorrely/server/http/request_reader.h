#pragma once

// Reads one request from the bytes of a connection with a strict HTTP/1.1 parser (Boost.Beast),
// in two steps, so that the head can be judged before any byte of the body is taken: the head,
// then, once the caller has chosen the body's limit, the body (by its length or chunk by chunk,
// refused as soon as it passes the limit). Framing that RFC 9112 tells a server to refuse is
// refused: a Content-Length beside Transfer-Encoding, two different lengths, a length that is not
// plain digits, white space before a field's colon, a missing or repeated Host, a transfer coding
// other than chunked, a version other than 1.0 and 1.1; each failure says the status to answer,
// after which the connection closes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sorrely/server/http/message.h"

namespace sorrely::server::http {

class RequestReader {
public:
  enum class Stage {
    kHead,     // reading the head
    kHeadDone, // the head is read and judged; call read_body or finish_without_body
    kBody,     // reading the body
    kDone,     // the request is complete: take() it
    kFailed,   // refused: failure_status() and failure_reason()
  };

  explicit RequestReader(std::size_t max_head_bytes);
  ~RequestReader();
  RequestReader(const RequestReader &) = delete;
  RequestReader &operator=(const RequestReader &) = delete;

  // Takes what it can of `bytes` and returns how many it used; the rest is for a later call (more
  // of the head or body) or for the next request (after kDone). In kHead it stops at the end of
  // the head.
  std::size_t feed(std::string_view bytes);
  Stage stage() const { return stage_; }

  // From kHeadDone on: the request without its body (in kFailed, what could be read of it). Its
  // peer address may be set at any time.
  const Request &head() const { return request_; }
  Request &head() { return request_; }
  bool expects_continue() const { return expects_continue_; }
  // The client lets the connection stay open after this request (HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "Connection: keep-alive").
  bool keep_alive() const { return keep_alive_; }
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }
  bool has_body() const { return chunked_ || content_length_.value_or(0) > 0; }

  // kHeadDone -> kBody (or kDone at once when the request has no body). A body beyond
  // `limit_bytes` fails with 413.
  void read_body(std::size_t limit_bytes);
  // kDone: the whole request; the reader is then spent.
  Request take();

  int failure_status() const { return failure_status_; }
  const std::string &failure_reason() const { return failure_reason_; }
  // The failure is a Content-Length that is not plain digits, or two different ones.
  bool bad_length() const { return bad_length_; }

private:
  struct Parsers;

  std::size_t feed_once(std::string_view bytes);
  void fail(int status, std::string reason);
  // What the parser has of the head, into request_ (also when the head is malformed).
  void take_head_fields();
  void judge_head();

  std::unique_ptr<Parsers> parsers_;
  const std::size_t max_head_bytes_;
  std::size_t head_bytes_ = 0; // of the head, taken by the parser so far
  Stage stage_ = Stage::kHead;
  Request request_;
  bool expects_continue_ = false;
  bool keep_alive_ = true;
  bool chunked_ = false;
  std::optional<std::uint64_t> content_length_;
  int failure_status_ = 0;
  std::string failure_reason_;
  bool bad_length_ = false;
};

} // namespace sorrely::server::http
