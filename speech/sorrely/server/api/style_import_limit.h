#pragma once

// StyleImportSizeLimit: refuses a style import whose declared length is unreadable or too large
// from its headers alone, before a byte of the body is read. It sits in front of the cross-origin
// layer, so its two answers carry no cross-origin headers.

#include <cstddef>
#include <optional>
#include <string>

#include "sorrely/server/api/http_util.h"
#include "sorrely/server/http/headers.h"

namespace sorrely::server {

inline constexpr const char *kStyleImportPath = "/v1/styles/import";

class StyleImportSizeLimit {
public:
  explicit StyleImportSizeLimit(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The rejection for a POST to the import path whose first Content-Length header is not a
  // decimal integer (400) or exceeds the limit (413); nothing for any other request, for one
  // without a Content-Length (chunked uploads meet the route's own limit) or at the limit.
  std::optional<ApiError> inspect(const std::string &method, const std::string &path,
                                  const http::Headers &headers) const;

  std::size_t max_bytes() const { return max_bytes_; }

private:
  std::size_t max_bytes_;
};

// The decimal integer in `text` as canonical digits ("-" first when negative, no leading zeros),
// allowing surrounding white space and a sign; nothing when it is not one.
std::optional<std::string> parse_decimal(const std::string &text);

} // namespace sorrely::server
