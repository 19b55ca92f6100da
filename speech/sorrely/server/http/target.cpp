/*
 * Splits a request target at its delimiters first and percent-decodes each piece afterwards, so
 * that an escaped delimiter stays data: "a=%26" gives a = "&" rather than two parameters.
 */
#include "sorrely/server/http/target.h"

namespace sorrely::server::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: for a final "%4", i + 2 equals the size and the
    // percent sign is kept.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    // A "+" decoded from %2B was already appended above, so only a literal one can become a space.
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void split_target(Request &request) {
  const std::string_view target = request.target;
  const std::size_t mark = target.find('?');
  request.path = percent_decode(target.substr(0, mark), false);
  request.query = Query();
  if (mark == std::string_view::npos)
    return;
  std::string_view rest = target.substr(mark + 1);
  const std::size_t fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the gap in "x&&y"; a pair such as "=x" is kept, under an empty name.
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    request.query.add(std::move(name), std::move(value));
  }
}

} // namespace sorrely::server::http
