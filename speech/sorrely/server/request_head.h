#pragma once

// Where a request's head ends in bytes read from a connection, and how its body is framed, read
// the way the HTTP library reads them: lines end at '\n', and the head ends at the first line
// after the request line that is exactly "\r\n".

#include <cstddef>
#include <optional>
#include <string_view>

namespace sorrely::server {

struct RequestFraming {
  std::size_t head_bytes = 0;                // through the blank line
  std::optional<std::size_t> content_length; // one well-formed Content-Length
  bool other_body = false;       // chunked, or a Content-Length that is repeated or not a number
  bool expects_continue = false; // the body waits for "100 Continue"
};

// The framing of the head at the start of `bytes`, or nothing while the head is incomplete.
// `search_from` lets a caller that saw a shorter prefix before skip what it already searched.
std::optional<RequestFraming> scan_request_head(std::string_view bytes,
                                                std::size_t search_from = 0);

} // namespace sorrely::server
