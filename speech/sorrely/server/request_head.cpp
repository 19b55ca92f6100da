/*
 * Finds the end of a request head in raw bytes and works out how the body behind it is framed.
 * scan_request_head gives nothing until the blank line has arrived, then goes through the header
 * lines once. A result holds a content_length or other_body, never both; neither means that no
 * body was announced.
 */
#include "sorrely/server/request_head.h"

#include <cctype>
#include <string>

namespace sorrely::server {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> decimal(std::string_view s) {
  // Eighteen digits always fit a 64-bit size_t, so the loop needs no overflow test. Signs, blanks
  // and an empty value give nothing.
  if (s.empty() || s.size() > 18)
    return std::nullopt;
  std::size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

} // namespace

std::optional<RequestFraming> scan_request_head(std::string_view bytes, std::size_t search_from) {
  // A line that is exactly "\r\n" follows the '\n' of the line before it.
  const std::size_t start = search_from >= 2 ? search_from - 2 : 0;
  const std::size_t end = bytes.find("\n\r\n", start);
  if (end == std::string_view::npos)
    return std::nullopt;

  RequestFraming framing;
  // For "GET / HTTP/1.1\r\n\r\n" the match is at 15, so the head has 18 bytes; `pos` then starts
  // at 16, which is end + 1, and no header line is read.
  framing.head_bytes = end + 3;
  int lengths_seen = 0;
  std::size_t pos = bytes.find('\n') + 1; // past the request line
  while (pos < end + 1) {
    const std::size_t eol = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, eol - pos);
    pos = eol + 1;
    // The library skips lines without a carriage return before the '\n'.
    if (line.empty() || line.back() != '\r')
      continue;
    line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "Content-Length")) {
      ++lengths_seen;
      framing.content_length = decimal(value);
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      framing.other_body = true;
    } else if (equals_ignoring_case(name, "Expect")) {
      framing.expects_continue = true;
    }
  }
  // A repeated length is not used even when both values agree, as is one that decimal refused.
  if (lengths_seen > 1 || (lengths_seen == 1 && !framing.content_length)) {
    framing.other_body = true;
    framing.content_length.reset();
  }
  // Transfer-Encoding overrides a Content-Length sent beside it, whichever came first.
  if (framing.other_body)
    framing.content_length.reset();
  return framing;
}

} // namespace sorrely::server
