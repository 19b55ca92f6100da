// The HTTP server's access lines; which level shows them is tested through `sorrely serve`.

#include <gtest/gtest.h>

#include "sorrely/base/errors.h"
#include "sorrely/server/access_log.h"

namespace sorrely::server {
namespace {

TEST(AccessLog, OneLinePerExchangeWithTheClientsBytesMadeVisible) {
  http::Request req;
  req.remote_address = "127.0.0.1";
  req.remote_port = 50123;
  req.method = "POST";
  req.version = 11;
  const struct {
    std::string target;
    std::string shown;
  } cases[] = {
      {"/v1/tts?x=1", "/v1/tts?x=1"},
      // A target must not be able to forge a line, clear a terminal or hide behind a backslash.
      {"/a\nINFO: fake\r\x1b[2J\x7f\\x0a", "/a\\x0aINFO: fake\\x0d\\x1b[2J\\x7f\\x5cx0a"},
      {"/caf\xC3\xA9", "/caf\\xc3\\xa9"},
  };
  for (const auto &c : cases) {
    req.target = c.target;
    EXPECT_EQ(access_line(req, 422), "127.0.0.1:50123 - \"POST " + c.shown + " HTTP/1.1\" 422");
  }
}

TEST(AccessLog, RefusesAnUnknownLevel) {
  EXPECT_THROW(make_access_log("loud"), ValueError);
  for (const char *level : {"critical", "error", "warning", "info", "debug", "trace"}) {
    EXPECT_NO_THROW(make_access_log(level)) << level;
  }
}

} // namespace
} // namespace sorrely::server
