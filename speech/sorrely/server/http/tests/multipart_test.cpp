// multipart/form-data: the boundary of a content type, and forms as browsers and clients send
// them, against the malformed and the oversized.

#include <gtest/gtest.h>

#include "sorrely/server/http/multipart.h"

namespace sorrely::server::http {
namespace {

// The type and the parameter name match in any case, and a quoted boundary may hold spaces and
// colons. A missing, empty or unterminated boundary gives nullopt.
TEST(FormBoundary, ReadsTheParameterQuotedOrNot) {
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_boundary("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b:c\""), "a b:c");
  EXPECT_EQ(form_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(form_boundary("multipart/form-data; boundary="), std::nullopt);
  // One character more than the 70 that the multipart standard allows a boundary.
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
  EXPECT_EQ(form_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=\"abc"), std::nullopt);
}

TEST(ParseForm, SplitsPartsWithTheirNamesAndFiles) {
  // Holds text before the first delimiter and after the last, blanks after a delimiter, an escaped
  // quote and an unquoted name, all of which must be accepted.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
      "calm\r\n--XyZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a\\\"b.json\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"x\":\r\n--XyA\r\n1}\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=empty\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue";
  const auto parts = parse_form(body, "XyZ");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "name");
  // The line end before a delimiter belongs to the delimiter, so "calm" comes without it.
  EXPECT_EQ((*parts)[0].content, "calm");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "a\"b.json");
  EXPECT_EQ((*parts)[1].content_type, "application/json");
  // The line "--XyA" differs from the delimiter only in its last letter; ending the part on the
  // partial match would cut the content short.
  EXPECT_EQ((*parts)[1].content, "{\"x\":\r\n--XyA\r\n1}");
  EXPECT_EQ((*parts)[2].content, "");
}

TEST(ParseForm, RefusesMalformedAndOversizedForms) {
  // A sound part that several cases reuse. Its first 5 characters are the delimiter line, which
  // the junk case drops with substr(5) to put "--bjunk" in its place.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  const struct {
    std::string name;
    std::string body;
  } cases[] = {
      {"no delimiter", "0123456789"},
      {"never closed", part},
      {"part without a head end",
       "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nx\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--b--"},
      {"no name", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
      {"unterminated quote", "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b--"},
      {"escaped line feed in a name",
       "--b\r\nContent-Disposition: form-data; name=\"a\\\nb\"\r\n\r\nx\r\n--b--"},
      {"bare carriage return in a file name",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\rb\"\r\n\r\nx\r\n--b--"},
      {"NUL in a field", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: a" +
                             std::string(1, '\0') + "b\r\n\r\nx\r\n--b--"},
      {"junk after delimiter", "--bjunk\r\n" + part.substr(5) + "--b--"},
      {"too many parts",
       [&] {
         std::string s;
         // Each copy is acceptable alone, so the count of 65 is what must cause the refusal.
         for (int i = 0; i < 65; ++i)
           s += part;
         return s + "--b--";
       }()},
      {"head too large", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nX: " +
                             std::string(9000, 'a') + "\r\n\r\nx\r\n--b--"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(parse_form(c.body, "b")) << c.name;
  }
  // The same part, properly closed, is accepted, so the refusals above come from the defects and
  // not from the part.
  EXPECT_TRUE(parse_form(part + "--b--", "b"));
}

} // namespace
} // namespace sorrely::server::http
