/*
 * Checks the declared length of a style import before its body is read. The header is reduced to
 * canonical decimal digits and compared with the limit as text, so a length too long for any
 * integer type is still judged correctly.
 */
#include "sorrely/server/api/style_import_limit.h"

#include <fmt/format.h>

namespace sorrely::server {

std::optional<std::string> parse_decimal(const std::string &text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos)
    return std::nullopt;
  const std::size_t end = text.find_last_not_of(" \t\r\n\f\v") + 1;
  bool negative = false;
  if (text[begin] == '+' || text[begin] == '-') {
    negative = text[begin] == '-';
    ++begin;
  }
  // A sign with no digits after it is not a number.
  if (begin == end)
    return std::nullopt;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
  }
  // Stops before the last digit so that zero keeps one: "+0042" becomes "42" and "000" becomes
  // "0".
  while (begin + 1 < end && text[begin] == '0')
    ++begin;
  std::string digits = text.substr(begin, end - begin);
  if (digits == "0")
    negative = false;
  return negative ? "-" + digits : digits;
}

std::optional<ApiError> StyleImportSizeLimit::inspect(const std::string &method,
                                                      const std::string &path,
                                                      const http::Headers &headers) const {
  if (method != "POST" || path != kStyleImportPath)
    return std::nullopt;
  // The first one the client sent.
  const std::string *length = headers.find("Content-Length");
  if (length == nullptr)
    return std::nullopt;
  const auto value = parse_decimal(*length);
  // A negative length is no length at all.
  if (!value || value->front() == '-') {
    return ApiError{400, "invalid_content_length", "invalid Content-Length header"};
  }
  const std::string limit = std::to_string(max_bytes_);
  // Without leading zeros, more digits means a larger number, and equal lengths compare digit by
  // digit. Against 1000, "999" passes by length and "1001" is refused by its last digit.
  const bool too_large =
      value->size() > limit.size() || (value->size() == limit.size() && *value > limit);
  if (too_large) {
    return ApiError{413, "payload_too_large",
                    fmt::format("Content-Length {} exceeds {} bytes", *value, max_bytes_)};
  }
  return std::nullopt;
}

} // namespace sorrely::server
