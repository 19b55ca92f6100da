#pragma once

// The page the window shows while the web app cannot be reached: what was tried, why it failed in
// one line, and when the next attempt comes. The page is built into the program (the HTML is
// compiled in from fallback_page.html) and loads nothing from anywhere.
//
// It is served from a scheme of its own. The page's rights go to http and https origins only, so
// a page of this scheme is refused every command and is sent no event, whatever it runs.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::platform::gtk {

inline constexpr const char *kFallbackScheme = "fernwick-fallback";
// Each showing lives at this prefix followed by a fresh random token, so that no other page can
// name (and so load) the page the shell shows.
inline constexpr const char *kFallbackPagePrefix = "fernwick-fallback://page/";
// The page's "Try now" link: a navigation the shell intercepts while its page is shown, never a
// load.
inline constexpr const char *kFallbackRetryAddress = "fernwick-fallback://retry";

// Longest address and reason shown, in code points; longer ones are cut and end in "…".
inline constexpr std::size_t kShownTextMax = 600;

// How long to wait before the next attempt after `failures` attempts in a row failed (counting
// from 1): 1, 2, 4, 8, 16 s, then 30 s for every later one.
std::chrono::seconds retry_delay(unsigned failures);

// `text` made safe as HTML element content and as a quoted attribute value: the five characters
// that mean something in HTML become references, ill-formed UTF-8 and control characters become
// U+FFFD, and text beyond `max_code_points` is cut (ending in "…").
std::string html_escape(std::string_view text, std::size_t max_code_points = kShownTextMax);

struct FallbackPage {
  std::string address; // what was tried
  std::string reason;  // why it failed, one plain line
  std::chrono::seconds retry_in{1};
};

// The page's HTML with every text escaped.
std::string fallback_page_html(const FallbackPage &page);

// The reason line for an HTTP answer that counts as a failure (5xx).
std::string http_status_reason(int status, std::string_view phrase);

// The reason line for a certificate that failed the checks (`flags` are GTlsCertificateFlags).
std::string tls_failure_reason(unsigned flags);

// The reason line for a network error as the web view describes it.
std::string network_failure_reason(std::string_view message);

// The reason line for an address that neither answered nor failed in time.
inline constexpr const char *kNoAnswerReason = "The server did not answer in time.";

} // namespace fernwick::platform::gtk
