// The request reader on whole byte streams: what it takes from a head, how it frames bodies, and
// the framing it refuses (with the status the transport answers).

#include <gtest/gtest.h>

#include "sorrely/server/http/request_reader.h"
#include "sorrely/server/http/target.h"

namespace sorrely::server::http {
namespace {

// What is left after one run of the reader. The request is filled only when the stage is kDone;
// after a failure it stays empty and the status tells why.
struct Read {
  RequestReader::Stage stage;
  int status = 0;
  std::size_t used = 0;
  Request request;
};

// Feeds all of `bytes` (a body limit of `limit`), as a connection would: the head first, then
// the body.
Read read(const std::string &bytes, std::size_t limit = 1024) {
  RequestReader reader(4096);
  Read out;
  out.used = reader.feed(bytes);
  // A head that failed or is incomplete skips the body step, and its stage is reported as it
  // stands.
  if (reader.stage() == RequestReader::Stage::kHeadDone) {
    // The body limit is given only now, between head and body, as a server can choose it once the
    // head has told it the route.
    reader.read_body(limit);
    // Goes on at the first byte the head did not take, so that used counts head and body together.
    out.used += reader.feed(std::string_view(bytes).substr(out.used));
  }
  out.stage = reader.stage();
  out.status = reader.failure_status();
  if (out.stage == RequestReader::Stage::kDone)
    out.request = reader.take();
  return out;
}

TEST(RequestReader, TakesTheHeadAndFramesTheBody) {
  const Read get = read("GET /v1/a%20b?x=1&y=two+words&z HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n"
                        "x-a:  2 \r\n\r\nGET / HTTP/1.1\r\n");
  ASSERT_EQ(get.stage, RequestReader::Stage::kDone);
  EXPECT_EQ(get.request.method, "GET");
  EXPECT_EQ(get.request.path, "/v1/a b");
  EXPECT_EQ(get.request.query.get("y"), "two words");
  EXPECT_TRUE(get.request.query.has("z"));
  // Repeated fields are found under either case, in order of arrival, with the blanks around "2"
  // removed.
  EXPECT_EQ(get.request.headers.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(get.used, 71u); // the next request is left for later

  const Read length = read("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET");
  ASSERT_EQ(length.stage, RequestReader::Stage::kDone);
  EXPECT_EQ(length.request.body, "hello");
  // 47 bytes of head and the 5 declared bytes of body; "GET" already belongs to the next request.
  EXPECT_EQ(length.used, 52u);

  // Two chunks of 5 and 1 bytes are joined. The extension "x=y" and the trailer field "T: 1" must
  // be read past without ending up in the body.
  const Read chunked = read("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
                            "5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: 1\r\n\r\n");
  ASSERT_EQ(chunked.stage, RequestReader::Stage::kDone);
  EXPECT_EQ(chunked.request.body, "hello!");
}

TEST(RequestReader, RefusesFramingThatCannotBeTrusted) {
  const std::string h = "POST / HTTP/1.1\r\nHost: h\r\n";
  // Ambiguous framing gets 400, a coding the reader does not know before a final chunked gets 501,
  // and a body over the limit gets 413. In the last case the chunk sizes are hexadecimal: 200 is
  // 512 bytes and 201 is 513, together 1025 against a limit of 1024, so the second size line is
  // enough for the refusal.
  const struct {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"length beside chunked", h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked beside length", h + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"two different lengths", h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"white space before the colon", h + "Content-Length : 3\r\n\r\nabc", 400},
      {"signed length", h + "Content-Length: +3\r\n\r\nabc", 400},
      {"negative length", h + "Content-Length: -3\r\n\r\n", 400},
      {"length beyond 64 bits", h + "Content-Length: 99999999999999999999\r\n\r\n", 400},
      {"unknown coding before chunked", h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"chunked not last", h + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice", h + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"coding without chunked", h + "Transfer-Encoding: identity\r\n\r\nabc", 400},
      {"two coding fields", h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"control character in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", 400},
      {"bad chunk size", h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end", h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       400},
      {"declared length over the limit", h + "Content-Length: 1025\r\n\r\n", 413},
      {"chunks over the limit",
       h + "Transfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'a') + "\r\n201\r\n",
       413},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.bytes);
    EXPECT_EQ(r.stage, RequestReader::Stage::kFailed);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(RequestReader, LongHeadsAndUnfinishedRequests) {
  RequestReader long_head(64);
  // The filler line has no end, so the reader must refuse on length alone instead of waiting for
  // the line to finish.
  long_head.feed("GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(100, 'x'));
  EXPECT_EQ(long_head.stage(), RequestReader::Stage::kFailed);
  EXPECT_EQ(long_head.failure_status(), 431);

  // Field lines that arrive one by one count together.
  RequestReader trickled(64);
  std::string unread = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5 && trickled.stage() == RequestReader::Stage::kHead; ++i) {
    unread += "X-Filler: xxxxxxxxxx\r\n";
    // Drops what the reader took and offers the rest again, as a connection buffer would; the
    // reader has to remember the length of what is already gone.
    unread.erase(0, trickled.feed(unread));
  }
  EXPECT_EQ(trickled.stage(), RequestReader::Stage::kFailed);
  EXPECT_EQ(trickled.failure_status(), 431);

  RequestReader partial(4096);
  partial.feed("GET / HTTP/1.1\r\nHo");
  // A head cut off within a field name is no error, only a wait for more bytes.
  EXPECT_EQ(partial.stage(), RequestReader::Stage::kHead);

  // Keep-alive, Connection and Expect are read without regard to case.
  const struct {
    std::string head;
    bool keep_alive;
    bool expects_continue;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-CONTINUE\r\nContent-Length: 1\r\n\r\n", true,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    RequestReader reader(4096);
    reader.feed(c.head);
    // The POST case sends no body, yet its head is done: the wish for a 100 answer must be known
    // before the client sends the body.
    ASSERT_EQ(reader.stage(), RequestReader::Stage::kHeadDone);
    EXPECT_EQ(reader.keep_alive(), c.keep_alive);
    EXPECT_EQ(reader.expects_continue(), c.expects_continue);
  }
}

TEST(RequestTarget, DecodesPathAndQuery) {
  // "%zz" has no hexadecimal digits and "%4" is too short, so both stay as written.
  EXPECT_EQ(percent_decode("%41%zz%4", false), "A%zz%4");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  Request req;
  req.target = "/p?overwrite=TRUE&=x&&a=%26#frag";
  split_target(req);
  EXPECT_EQ(req.path, "/p");
  EXPECT_EQ(req.query.get("overwrite"), "TRUE");
  EXPECT_EQ(req.query.get("a"), "&");
  // Counts overwrite, the unnamed parameter with the value "x", and a. The empty piece between the
  // two "&" adds nothing, and the fragment is cut off before a is read.
  EXPECT_EQ(req.query.size(), 3u);
}

} // namespace
} // namespace sorrely::server::http
