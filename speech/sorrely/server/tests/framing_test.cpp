// Framing that a server must refuse (RFC 9112), as raw requests on a live server: each is answered
// with its status, the connection is closed after it, and nothing of what followed is taken for
// a request of its own. Connection and Expect are read without regard to case, and a client that
// waits for "100 Continue" is invited only once its request has passed the head's checks.

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server {
namespace {

using test_support::RawReply;
using test_support::ServerHarness;

// A request a client could hide in the body of another, which a server that mistook the framing
// would answer as a second request.
const std::string kSmuggled = "GET /v1/styles HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string post(const std::string &headers, const std::string &body = kSmuggled) {
  return "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         headers + "\r\n" + body;
}

std::size_t answers_in(const std::string &bytes) {
  std::size_t n = 0;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

TEST(Framing, MessagesWhoseLengthCannotBeTrustedAreRefusedAndTheConnectionCloses) {
  ServerHarness server;
  const std::string length = "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n";
  const struct {
    const char *name;
    std::string request;
    int status;
  } cases[] = {
      {"length and chunked", post(length + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked and length", post("Transfer-Encoding: chunked\r\n" + length, "0\r\n\r\n"), 400},
      {"two different lengths", post(length + "Content-Length: 0\r\n"), 400},
      {"white space before the colon", post("Content-Length : 44\r\n"), 400},
      {"a signed length", post("Content-Length: +" + std::to_string(kSmuggled.size()) + "\r\n"),
       400},
      {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501},
      {"a coding without chunked", post("Transfer-Encoding: identity\r\n"), 400},
      {"chunked in HTTP/1.0",
       "POST /v1/tts HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"no Host", "GET /v1/health HTTP/1.1\r\n\r\n" + kSmuggled, 400},
      {"two Hosts",
       "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n" + kSmuggled, 400},
      {"bare line feeds", "GET /v1/health HTTP/1.1\nHost: 127.0.0.1\n\n" + kSmuggled, 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = test_support::raw_exchange(server.port(), c.request, 5000, true);
    EXPECT_EQ(reply.status(), c.status) << reply.bytes.substr(0, 300);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(answers_in(reply.bytes), 1u) << reply.bytes;
  }
}

TEST(Framing, ConnectionCloseIsHonouredWhateverItsCase) {
  ServerHarness server;
  for (const char *value : {"close", "Close", "CLOSE", "keep-alive, Close"}) {
    SCOPED_TRACE(value);
    const RawReply reply = test_support::raw_exchange(
        server.port(),
        "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + std::string(value) +
            "\r\n\r\n" + kSmuggled,
        5000, true);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(answers_in(reply.bytes), 1u);
  }
}

// Sends the head alone and reads what comes within a second.
std::string after_head(int fd, const std::string &head) {
  test_support::send_all(fd, head);
  return test_support::read_reply(fd, 1000).bytes;
}

TEST(Framing, ContinueIsSentWhateverItsCaseAndOnlyAfterTheHeadsChecks) {
  ServerHarness server;
  const std::string body = R"({"text":"Hi."})";
  for (const char *expect : {"100-continue", "100-CONTINUE"}) {
    SCOPED_TRACE(expect);
    const int fd = tessra::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string interim = after_head(
        fd, "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Expect: " +
                std::string(expect) + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    test_support::send_all(fd, body);
    EXPECT_EQ(test_support::read_reply(fd, 10000).status(), 200);
    ::close(fd);
  }
  // Refused from the head: the answer comes instead of the invitation.
  const struct {
    const char *name;
    std::string head;
    int status;
  } refused[] = {
      {"no such route", "POST /v1/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n", 404},
      {"over the route's limit", "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\n", 413},
      {"foreign origin",
       "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
      {"foreign host", "POST /v1/tts HTTP/1.1\r\nHost: evil.example\r\n", 403},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    const int fd = tessra::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string length = c.status == 413 ? "1000000000" : "14";
    RawReply reply;
    reply.bytes =
        after_head(fd, c.head + "Expect: 100-Continue\r\nContent-Length: " + length + "\r\n\r\n");
    EXPECT_EQ(reply.status(), c.status) << reply.bytes.substr(0, 200);
    EXPECT_EQ(reply.bytes.find("100 Continue"), std::string::npos);
    ::close(fd);
  }
}

} // namespace
} // namespace sorrely::server
