/*
 * Turns a failed load into the HTML shown in its place and into the wait before the next attempt.
 * The reason functions return plain, unescaped sentences; fallback_page_html escapes them together
 * with the address just before filling the template. A reason escaped earlier would therefore show
 * its references as text. No call depends on an earlier one: the caller keeps the failure count
 * and passes it in.
 */
#include "platform/gtk/fallback_page.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tessra/utf8.h"

namespace fernwick::platform::gtk {

// The page's HTML with its {{...}} places, compiled in from fallback_page.html.
extern const char *const kFallbackPageTemplate;

namespace {

// The template with each {{name}} replaced by its value, in one pass over the template alone: a
// value is never scanned for places itself.
std::string fill(std::string_view html,
                 const std::vector<std::pair<std::string_view, std::string>> &values) {
  std::string out;
  out.reserve(html.size());
  while (true) {
    const std::size_t open = html.find("{{");
    // With no "{{" left, npos carries over to `close`, so the one test below covers both a missing
    // and an unclosed place; the rest is then copied as it stands.
    const std::size_t close = open == std::string_view::npos ? open : html.find("}}", open);
    if (close == std::string_view::npos) {
      out += html;
      return out;
    }
    // For "a{{x}}b", open is 1 and close is 4: the name is the one character at 3, and dropping 6
    // characters at the end of the round leaves "b".
    const std::string_view name = html.substr(open + 2, close - open - 2);
    const auto value = std::find_if(values.begin(), values.end(),
                                    [&](const auto &entry) { return entry.first == name; });
    out += html.substr(0, open);
    if (value != values.end()) {
      out += value->second;
    } else {
      // An unknown name stays in the output, braces included.
      out += html.substr(open, close + 2 - open);
    }
    html.remove_prefix(close + 2);
  }
}

} // namespace

std::chrono::seconds retry_delay(unsigned failures) {
  constexpr unsigned kLongest = 30;
  // Zero counts as one failure, which also keeps the unsigned `failures - 1` below from wrapping.
  if (failures <= 1)
    return std::chrono::seconds(1);
  // 2^(failures-1), without shifting past the width once the cap has long been reached.
  const unsigned shift = std::min(failures - 1, 5u);
  // Five failures give 1 << 4 = 16; six give 1 << 5 = 32, cut to 30.
  return std::chrono::seconds(std::min(1u << shift, kLongest));
}

std::string html_escape(std::string_view text, std::size_t max_code_points) {
  const std::string readable = tessra::utf8::lossy(text);
  std::string out;
  out.reserve(readable.size() + readable.size() / 8);
  std::string_view rest = readable;
  std::size_t count = 0;
  while (!rest.empty()) {
    // Tested only while text remains, so a text of exactly the maximum length gets no ellipsis.
    // The count is of source characters: "&amp;" counts as one.
    if (count == max_code_points) {
      out += "\u2026";
      break;
    }
    const auto sequence = tessra::utf8::next(rest);
    const char32_t c = sequence.code_point.value_or(U'\uFFFD');
    rest.remove_prefix(sequence.length);
    ++count;
    switch (c) {
    case U'&':
      out += "&amp;";
      break;
    case U'<':
      out += "&lt;";
      break;
    case U'>':
      out += "&gt;";
      break;
    case U'"':
      out += "&quot;";
      break;
    case U'\'':
      out += "&#39;";
      break;
    default:
      // Control characters (a NUL, an escape, a line break in a one-line text) show as U+FFFD.
      tessra::utf8::append(out, (c < 0x20 || c == 0x7f) ? U'\uFFFD' : c);
    }
  }
  return out;
}

std::string fallback_page_html(const FallbackPage &page) {
  return fill(kFallbackPageTemplate, {
                                         {"address", html_escape(page.address)},
                                         {"reason", html_escape(page.reason)},
                                         {"retry_seconds", std::to_string(page.retry_in.count())},
                                         {"retry_address", html_escape(kFallbackRetryAddress)},
                                     });
}

std::string http_status_reason(int status, std::string_view phrase) {
  std::string text = "The server answered " + std::to_string(status);
  if (!phrase.empty())
    text += " " + std::string(phrase);
  return text + ".";
}

std::string tls_failure_reason(unsigned flags) {
  static const std::pair<unsigned, const char *> kFlags[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "it is not signed by a known authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "it is for another site"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
      {G_TLS_CERTIFICATE_REVOKED, "it has been revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
  };
  std::vector<std::string> problems;
  // The table's order decides the order of the wording. Flags outside it add nothing, and with no
  // match the general sentence stands alone.
  for (const auto &[flag, text] : kFlags) {
    if (flags & flag)
      problems.emplace_back(text);
  }
  std::string text = "The site's certificate cannot be trusted";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // Three problems read ": a, b and c", two read ": a and b".
    text += i == 0 ? ": " : (i + 1 == problems.size() ? " and " : ", ");
    text += problems[i];
  }
  return text + ".";
}

std::string network_failure_reason(std::string_view message) {
  if (message.empty())
    return "The page could not be loaded.";
  std::string text(message);
  // back() needs a non-empty string, which the early return guarantees.
  if (text.back() != '.')
    text += '.';
  return text;
}

} // namespace fernwick::platform::gtk
