// The page the window shows while the web app cannot be reached, as text: every outside text in
// it escaped, nothing it could load from anywhere, the back-off between attempts and the reason
// lines.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/gtk/fallback_page.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;
using platform::gtk::fallback_page_html;
using platform::gtk::FallbackPage;
using platform::gtk::html_escape;
using platform::gtk::kShownTextMax;

std::size_t count(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(FallbackPage, WaitsLongerAfterEachFailureUpToThirtySeconds) {
  const std::pair<unsigned, std::chrono::seconds> cases[] = {
      {0, 1s},  {1, 1s},  {2, 2s},  {3, 4s},   {4, 8s},
      {5, 16s}, {6, 30s}, {7, 30s}, {40, 30s}, {UINT_MAX, 30s},
  };
  for (const auto &[failures, delay] : cases)
    EXPECT_EQ(platform::gtk::retry_delay(failures), delay) << failures;
}

TEST(FallbackPage, EscapesEveryTextItShows) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {R"(<script>alert("x")</script>)", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"a & b ' c", "a &amp; b &#39; c"},
      {"&amp;", "&amp;amp;"}, // references are shown as written, not read
      {"é 日本語", "é 日本語"},
      {"bad \xff\xfe bytes", "bad \uFFFD\uFFFD bytes"},
      {std::string("nul \0 esc \x1b line\nbreak", 22), "nul \uFFFD esc \uFFFD line\uFFFDbreak"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(html_escape(c.in), c.out) << c.in;

  // Long texts are cut at a character, never inside one.
  const std::string long_text(kShownTextMax + 50, 'a');
  EXPECT_EQ(html_escape(long_text), std::string(kShownTextMax, 'a') + "\u2026");
  std::string wide;
  for (std::size_t i = 0; i < kShownTextMax + 1; ++i)
    wide += "日";
  const std::string cut = html_escape(wide);
  EXPECT_EQ(cut.size(), kShownTextMax * 3 + std::string("\u2026").size());
  EXPECT_EQ(html_escape("<<<<", 2), "&lt;&lt;\u2026");
}

TEST(FallbackPage, HostileAddressAndReasonStayText) {
  const std::string hostile =
      R"X(http://x/"><script>alert(1)</script><img src=x onerror="alert(2)">{{reason}}{{address)X";
  const std::string reason =
      "</span><iframe src=\"https://example.com\"></iframe>{{retry_address}}";
  const std::string normal = fallback_page_html({"http://localhost:3000/app", "refused", 4s});
  const std::string page = fallback_page_html({hostile, reason, 4s});

  // The page's own markup only: the same number of each element as with harmless texts.
  for (const std::string tag : {"<script", "<img", "<iframe", "<span", "<a "})
    EXPECT_EQ(count(page, tag), count(normal, tag)) << tag;
  EXPECT_NE(page.find(html_escape(hostile)), std::string::npos);
  EXPECT_NE(page.find(html_escape(reason)), std::string::npos);
  // A place's name inside a text is not filled in: it shows as written.
  EXPECT_NE(page.find("{{reason}}{{address"), std::string::npos);
  EXPECT_NE(page.find("&lt;/iframe&gt;{{retry_address}}"), std::string::npos);
  EXPECT_EQ(count(page, "fernwick-fallback://retry"), 1u);
  // Every place of the template was filled.
  EXPECT_EQ(count(normal, "{{"), 0u);
  EXPECT_NE(normal.find(R"(data-retry-seconds="4")"), std::string::npos);
  EXPECT_NE(normal.find(R"(<span id="address">http://localhost:3000/app</span>)"),
            std::string::npos);
}

TEST(FallbackPage, LoadsNothingFromAnywhere) {
  // Texts without any address in them, so that whatever looks like one is the template's.
  const std::string page = fallback_page_html({"x", "y", 1s});
  for (const std::string remote :
       {"src=", "http:", "https:", "url(", "@import", "<link", "<img", "<iframe", "fetch("}) {
    EXPECT_EQ(page.find(remote), std::string::npos) << remote;
  }
}

TEST(FallbackPage, ReasonLines) {
  EXPECT_EQ(platform::gtk::http_status_reason(503, "Service Unavailable"),
            "The server answered 503 Service Unavailable.");
  EXPECT_EQ(platform::gtk::http_status_reason(599, ""), "The server answered 599.");
  EXPECT_EQ(
      platform::gtk::network_failure_reason("Could not connect to localhost: Connection refused"),
      "Could not connect to localhost: Connection refused.");
  EXPECT_EQ(platform::gtk::network_failure_reason("Timed out."), "Timed out.");
  EXPECT_EQ(platform::gtk::network_failure_reason(""), "The page could not be loaded.");

  const std::pair<unsigned, std::string> tls[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA,
       "The site's certificate cannot be trusted: it is not signed by a known authority."},
      {G_TLS_CERTIFICATE_BAD_IDENTITY | G_TLS_CERTIFICATE_EXPIRED,
       "The site's certificate cannot be trusted: it is for another site and it has expired."},
      {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_REVOKED,
       "The site's certificate cannot be trusted: it is not signed by a known authority, it is "
       "not valid yet and it has been revoked."},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "The site's certificate cannot be trusted."},
  };
  for (const auto &[flags, text] : tls)
    EXPECT_EQ(platform::gtk::tls_failure_reason(flags), text) << flags;
}

} // namespace
} // namespace fernwick::test
