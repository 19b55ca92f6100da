/*
 * Tables of cases pin down two steps of the size check on style uploads. parse_decimal turns
 * header text into canonical decimal text or nothing, and StyleImportSizeLimit::inspect turns a
 * method, path and headers into a rejection or nothing. No server runs here: inspect is called
 * directly on one const guard.
 */
#include "sorrely/server/api/style_import_limit.h"

#include <gtest/gtest.h>

namespace sorrely::server {
namespace {

http::Headers with_length(const std::string &value) { return {{"Content-Length", value}}; }

// The result is text rather than an integer, so a number too big for 64 bits keeps its digits.
// Canonical means no plus sign, no leading zeros and no negative zero: "+0012" gives "12" and "-0"
// gives "0".
TEST(ParseDecimal, AcceptsSignsAndWhiteSpaceAndCanonicalises) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"0", "0"},
               {"1048576", "1048576"},
               {" 12 ", "12"},
               {"+0012", "12"},
               {"-5", "-5"},
               {"-0", "0"},
               {"", std::nullopt},
               {"abc", std::nullopt},
               {"1e3", std::nullopt},
               {"12 3", std::nullopt},
               {"+", std::nullopt},
               {"0x10", std::nullopt},
               {"99999999999999999999999", "99999999999999999999999"}};
  for (const auto &c : cases)
    EXPECT_EQ(parse_decimal(c.in), c.out) << c.in;
}

// The limit is inclusive: 1048576 passes and 1048577 gets 413. A length that is negative or does
// not parse gets 400, but a request without the header passes, as a chunked one does. Header names
// match in either letter case, while a trailing slash makes a different path.
TEST(StyleImportSizeLimit, JudgesOnlyImportPostsByTheirFirstDeclaredLength) {
  const StyleImportSizeLimit guard(1048576);
  const struct {
    std::string method;
    std::string path;
    http::Headers headers;
    int status; // 0: passed on
    std::string message;
  } cases[] = {
      {"POST", "/v1/styles/import", with_length("1048577"), 413,
       "Content-Length 1048577 exceeds 1048576 bytes"},
      {"POST", "/v1/styles/import", with_length("1048576"), 0, ""},
      {"POST", "/v1/styles/import", with_length("0"), 0, ""},
      {"POST", "/v1/styles/import", with_length("abc"), 400, "invalid Content-Length header"},
      {"POST", "/v1/styles/import", with_length("-1"), 400, "invalid Content-Length header"},
      {"POST", "/v1/styles/import", with_length("  007 "), 0, ""},
      {"POST", "/v1/styles/import", with_length("99999999999999999999999"), 413,
       "Content-Length 99999999999999999999999 exceeds 1048576 bytes"},
      {"POST",
       "/v1/styles/import",
       {{"content-length", "2000000"}},
       413,
       "Content-Length 2000000 exceeds 1048576 bytes"},
      {"POST", "/v1/styles/import", {{"Transfer-Encoding", "chunked"}}, 0, ""},
      // The first of two lengths decides.
      {"POST",
       "/v1/styles/import",
       {{"Content-Length", "5"}, {"Content-Length", "9999999"}},
       0,
       ""},
      {"GET", "/v1/styles/import", with_length("9999999"), 0, ""},
      {"OPTIONS", "/v1/styles/import", with_length("abc"), 0, ""},
      {"POST", "/v1/styles/import/", with_length("9999999"), 0, ""},
      {"POST", "/v1/tts", with_length("9999999"), 0, ""},
  };
  for (const auto &c : cases) {
    const auto rejection = guard.inspect(c.method, c.path, c.headers);
    const std::string label = c.method + " " + c.path;
    // An expected pass has no rejection to look into, so the checks below must be skipped.
    if (c.status == 0) {
      EXPECT_FALSE(rejection.has_value()) << label;
      continue;
    }
    // This has to be an ASSERT, because reading an empty optional is undefined. It ends the whole
    // test, so later cases do not run.
    ASSERT_TRUE(rejection.has_value()) << label;
    EXPECT_EQ(rejection->status, c.status) << label;
    EXPECT_EQ(rejection->message, c.message) << label;
    EXPECT_EQ(rejection->type, "invalid_request_error");
    EXPECT_EQ(rejection->code, c.status == 413 ? "payload_too_large" : "invalid_content_length");
  }
}

} // namespace
} // namespace sorrely::server
