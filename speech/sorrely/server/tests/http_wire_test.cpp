// What travels on the wire in the corners: the size guard answering from the headers alone, the
// cross-origin policy, framework answers, validation before any handler, and clients that send
// broken or partial requests or go away.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server {
namespace {

using nlohmann::json;
using test_support::HarnessOptions;
using test_support::raw_exchange;
using test_support::RawReply;
using test_support::ServerHarness;

// Drives the speech server over real loopback connections and checks the status, headers and body
// it sends back. The small builders below put requests together as plain strings, so a test can
// send a head without its body, a wrong length or text that is not HTTP; raw_exchange sends one
// and hands back a RawReply. Tests on the WireTest fixture talk to a server that allows the
// origins listed here, while WireWithoutCors starts one with no such list. The tests with broken
// or abandoned requests also ask for health afterwards, to show that the server outlived them.
const std::vector<std::string> kOrigins = {"http://localhost:3000", "http://127.0.0.1:3000",
                                           "https://tessra.app", "fernwick://localhost",
                                           "https://fernwick.localhost"};

// `extra` holds whole header lines, each ending in CRLF, because the CRLF added here is the blank
// line that ends the head. With an empty `extra` the head carries Host alone and declares no
// length.
std::string post_headers(const std::string &path, const std::string &extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The length is counted in bytes from `body` itself, so a body with an invalid UTF-8 byte is still
// framed correctly and fails for its content. Lines in `extra` follow the length and need their
// own CRLF.
std::string json_post(const std::string &path, const std::string &body,
                      const std::string &extra = "") {
  return post_headers(path, "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n" + extra) +
         body;
}

bool has_cors_header(const RawReply &reply) {
  for (const auto &name : reply.header_names()) {
    // A match at position 0 makes this a prefix test. It compares in lower case, which relies on
    // header_names() giving lower-case names, as the exact list in the size guard test expects.
    if (name.rfind("access-control-", 0) == 0)
      return true;
  }
  return false;
}

// A style JSON of exactly `size` bytes (white space pads it).
std::string style_of_size(std::size_t size, const std::string &name = "") {
  json body = test_support::builtin_style_json("F5");
  if (!name.empty())
    body["name"] = name;
  std::string text = body.dump();
  // The blanks go in just before the last character, the closing brace, so the text stays one
  // valid JSON object. A style that is already longer than `size` comes back unpadded, which is
  // why the test at the limit asserts the size first.
  if (text.size() < size)
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

// Frames `data` as a chunked body: each piece follows its length in hexadecimal, so a full piece
// of 65536 bytes starts with "10000", and a chunk of length 0 ends the body. Empty data gives that
// last chunk alone.
std::string chunked(const std::string &data, std::size_t piece = 65536) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::string part = data.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Wraps `content` as the single part of a form. The boundary must not occur in the content, or the
// part would end early. The file name matters too: the chunked upload test expects "big", its
// stem, as the name of the imported style.
std::string multipart_file(const std::string &content, const std::string &boundary) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.json\"\r\n"
         "Content-Type: application/json\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

class WireTest : public ::testing::Test {
protected:
  // Static, because it runs while the fixture's own members are still being initialised.
  // GoogleTest builds a new fixture for each test, so every WireTest has its own server and no
  // imported style carries over to the next.
  static HarnessOptions with_cors() {
    HarnessOptions o;
    o.cors_origins = kOrigins;
    return o;
  }
  ServerHarness server_{with_cors()};
  int port() const { return server_.port(); }
};

TEST_F(WireTest, SizeGuardAnswersFromTheHeadersAloneAndCloses) {
  // The limit is 1048576 bytes, so the first case is one byte over. The second does not fit in 32
  // bits: cut down to them it would read 1215752191, and the message, which has to repeat the
  // number in full, would differ.
  const struct {
    std::string length;
    int status;
    std::string message;
    std::string code;
  } cases[] = {
      {"1048577", 413, "Content-Length 1048577 exceeds 1048576 bytes", "payload_too_large"},
      {"99999999999", 413, "Content-Length 99999999999 exceeds 1048576 bytes", "payload_too_large"},
      {"abc", 400, "invalid Content-Length header", "invalid_content_length"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    // Only the headers are sent; the body never follows. An allowed origin is named too.
    const RawReply reply =
        raw_exchange(port(),
                     post_headers("/v1/styles/import", "Content-Type: application/json\r\n"
                                                       "Origin: http://localhost:3000\r\n"
                                                       "Content-Length: " +
                                                           c.length + "\r\n"),
                     3000, true);
    EXPECT_EQ(reply.status(), c.status) << reply.bytes;
    EXPECT_TRUE(reply.closed);
    // An ordered_json keeps the members as written here. A plain json would sort them to code,
    // message, type, and the comparison of the exact text would fail.
    const std::string body = nlohmann::ordered_json{
        {"error",
         {{"message", c.message},
          {"type", "invalid_request_error"},
          {"code", c.code}}}}.dump();
    EXPECT_EQ(reply.body(), body);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
    // Nothing else but the framework's note that the connection ends.
    EXPECT_EQ(reply.header_names(),
              (std::vector<std::string>{"connection", "content-length", "content-type"}));
    // The request named a listed origin, yet the exact list of names above leaves no room for a
    // cross-origin header: the guard's refusal goes out without the policy's additions.
    EXPECT_EQ(reply.header("Connection"), "close");
  }
}

// A client that sends this Expect header holds its body back until an interim "100 Continue"
// arrives. The guard has to refuse the declared 5000000 bytes before that invitation goes out.
TEST_F(WireTest, SizeGuardRefusesAClientWaitingForContinueWithoutInvitingTheBody) {
  const RawReply reply =
      raw_exchange(port(),
                   post_headers("/v1/styles/import", "Content-Type: application/json\r\n"
                                                     "Expect: 100-continue\r\n"
                                                     "Content-Length: 5000000\r\n"),
                   3000, true);
  EXPECT_EQ(reply.status(), 413) << reply.bytes;
  // Searches the raw bytes, since an interim answer would stand before the final one and need not
  // show in the parsed status.
  EXPECT_EQ(reply.bytes.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(reply.closed);
}

TEST_F(WireTest, ADeclaredLengthAtTheLimitReachesTheRoute) {
  // The name is set before the padding is worked out, so it counts towards the 1048576 bytes. That
  // is exactly the limit, and the guard refuses only what exceeds it; the saved file then proves
  // that the route really ran.
  const std::string body = style_of_size(1048576, "at-limit");
  ASSERT_EQ(body.size(), 1048576u);
  const RawReply reply = raw_exchange(port(), json_post("/v1/styles/import", body));
  EXPECT_EQ(reply.status(), 200) << reply.bytes.substr(0, 400);
  EXPECT_TRUE(std::filesystem::exists(server_.styles_dir() / "at-limit.json"));
}

// A chunked request declares no length, so the guard has nothing to judge by and the route must
// count while it reads. The different wording of the message tells the two refusals apart, though
// they share a status and a code.
TEST_F(WireTest, ChunkedUploadsMeetTheRoutesOwnReadLimit) {
  const std::string boundary = "XyZzY0123";
  const std::string head =
      post_headers("/v1/styles/import", "Content-Type: multipart/form-data; boundary=" + boundary +
                                            "\r\nTransfer-Encoding: chunked\r\n");
  // One byte over the limit.
  const RawReply over =
      raw_exchange(port(), head + chunked(multipart_file(style_of_size(1048577), boundary)));
  EXPECT_EQ(over.status(), 413) << over.bytes.substr(0, 400);
  EXPECT_EQ(json::parse(over.body())["error"]["message"],
            "uploaded voice style exceeds 1048576 bytes");
  EXPECT_EQ(json::parse(over.body())["error"]["code"], "payload_too_large");
  // Exactly at the limit.
  const RawReply at =
      raw_exchange(port(), head + chunked(multipart_file(style_of_size(1048576), boundary)));
  // The lines around the part bring the whole body above 1048576 bytes here, so this also shows
  // that the limit applies to the file's content and not to the form that carries it.
  EXPECT_EQ(at.status(), 200) << at.bytes.substr(0, 400);
  EXPECT_EQ(json::parse(at.body())["name"], "big");
}

TEST_F(WireTest, GuardNeverInspectsOtherMethodsOnTheImportPath) {
  for (const std::string method : {"GET", "OPTIONS"}) {
    // The declared 2000000 bytes would earn a 413 on a POST, and they are never sent. The 405 must
    // therefore come without waiting for a body.
    const RawReply reply = raw_exchange(
        port(),
        method +
            " /v1/styles/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_EQ(reply.status(), 405) << method; // the framework's answer, not the guard's
  }
}

TEST_F(WireTest, ListedOriginsAreNamedAndOthersAreRefusedWithoutCrossOriginHeaders) {
  for (const auto &origin : kOrigins) {
    const RawReply reply =
        raw_exchange(port(), "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                                 "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), origin);
    // The allowed origin in the answer changes with the request, so a cache must keep the answers
    // apart by Origin. Otherwise one origin could be handed a copy that names another.
    EXPECT_EQ(reply.header("Vary"), "Origin");
    EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "");
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "");
  }
  // Near misses of listed origins: a trailing slash, another port, a listed origin as the start of
  // a longer host, and upper case. "null" is what browsers send for an origin they will not name.
  // Matching is thus on the whole string, exactly as listed.
  for (const std::string origin :
       {"http://localhost:3000/", "http://localhost:3001", "https://tessra.app.evil.com", "null",
        "HTTP://LOCALHOST:3000"}) {
    const RawReply reply =
        raw_exchange(port(), "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                                 "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status(), 403); // the sender check refuses unlisted origins outright
    EXPECT_FALSE(has_cors_header(reply)) << origin;
  }
}

TEST_F(WireTest, AudioAnswersExposeNoHeadersToScripts) {
  const RawReply reply =
      raw_exchange(port(), json_post("/v1/tts", R"({"text":"Hi"})",
                                     "Origin: https://tessra.app\r\nConnection: close\r\n"));
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "https://tessra.app");
  // The header is sent, but a browser hides it from a cross-origin script unless it is named in
  // Access-Control-Expose-Headers, which the next check finds empty.
  EXPECT_FALSE(reply.header("X-Audio-Duration").empty());
  EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "");
}

TEST_F(WireTest, PreflightsAreAnsweredByTheLayerForAnyMethodAndHeader) {
  const std::string preflight =
      "OPTIONS /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://fernwick.localhost\r\n"
      "Access-Control-Request-Method: PATCH\r\n"
      "Access-Control-Request-Headers: content-type, x-custom-thing\r\nConnection: close\r\n\r\n";
  const RawReply ok = raw_exchange(port(), preflight);
  EXPECT_EQ(ok.status(), 200) << ok.bytes; // the route itself only takes POST
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "https://fernwick.localhost");
  // The requested header names come back as they were asked for, including one that the server has
  // no use for, so there is no fixed list to extend when a client adds a header.
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "content-type, x-custom-thing");
  EXPECT_NE(ok.header("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");

  std::string other = preflight;
  other.replace(other.find("https://fernwick.localhost"), 26, "https://elsewhere.example");
  const RawReply refused = raw_exchange(port(), other);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "");
}

TEST(WireWithoutCors, NoCrossOriginHeaderIsEverSent) {
  ServerHarness server;
  const std::string origin = "Origin: http://localhost:3000\r\n";
  // The requests cover a plain answer, an unknown path, a preflight, a synthesis and a validation
  // error, since these can leave the server by different ways. Their statuses are left open; only
  // the headers matter here.
  const std::string requests[] = {
      "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Connection: close\r\n\r\n",
      "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Connection: close\r\n\r\n",
      "OPTIONS /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
          "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
      json_post("/v1/tts", R"({"text":"Hi"})", origin + "Connection: close\r\n"),
      json_post("/v1/tts", R"({"text":""})", origin + "Connection: close\r\n"),
  };
  for (const auto &request : requests) {
    const RawReply reply = raw_exchange(server.port(), request);
    // Status 0 means that no answer came. Without this check an empty reply, which has no headers
    // at all, would pass the next one.
    EXPECT_NE(reply.status(), 0);
    EXPECT_FALSE(has_cors_header(reply)) << request;
  }
}

TEST_F(WireTest, UnknownPathsAndMethodsGetFrameworkAnswers) {
  const struct {
    std::string request;
    int status;
    std::string detail;
    std::string allow;
  } cases[] = {
      {"GET /v2/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "Not Found", ""},
      {"GET /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "Method Not Allowed", "POST"},
      {"DELETE /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "Method Not Allowed", "GET"},
      {"PUT /v1/styles/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 405,
       "Method Not Allowed", "POST"},
  };
  for (const auto &c : cases) {
    const RawReply reply = raw_exchange(port(), c.request);
    EXPECT_EQ(reply.status(), c.status) << c.request;
    // The framework's body has a single "detail" member, unlike the "error" object of the size
    // guard. The PUT case sends its two declared bytes, so nothing is left pending on its
    // connection.
    EXPECT_EQ(json::parse(reply.body()), (json{{"detail", c.detail}}));
    EXPECT_EQ(reply.header("Allow"), c.allow);
  }
}

TEST_F(WireTest, DocumentationIsServed) {
  httplib::Client cli = server_.client();
  const auto docs = cli.Get("/docs");
  // A request that failed in transport gives an empty result, so the test must stop here before it
  // looks inside.
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->status, 200);
  EXPECT_EQ(docs->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(docs->body.find("/v1/tts/batch"), std::string::npos);
  const auto spec = cli.Get("/openapi.json");
  ASSERT_TRUE(spec);
  EXPECT_EQ(json::parse(spec->body)["info"]["title"], "Sorrely TTS");
}

// Holding the synthesis lock shows that none of these touch the engine: each is answered while
// a synthesis could not start.
TEST_F(WireTest, ValidationAndRequestErrorsNeverReachTheEngine) {
  // Held until the test ends. A request that needed the engine would wait past the 2000 ms allowed
  // below and fail its status check instead of hanging the test.
  std::lock_guard engine_busy(server_.state().synth_lock);
  // One item more than the 64 a batch may hold; the comma is written from the second item on.
  const std::string items_65 = [] {
    std::string s = R"({"items":[)";
    for (int i = 0; i < 65; ++i)
      s += std::string(i ? "," : "") + R"({"text":"x"})";
    return s + "]}";
  }();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {post_headers("/v1/tts", "Content-Type: application/json\r\nContent-Length: 0\r\n"), 422},
      {post_headers("/v1/tts", ""), 422}, // no length at all: an empty body, answered at once
      {json_post("/v1/tts", "{\"text\": \"Hi\""), 422},
      {json_post("/v1/tts", "{\"text\": \"caf\xff\"}"), 422}, // not UTF-8
      {post_headers("/v1/tts", "Content-Type: text/plain\r\nContent-Length: 13\r\n") +
           R"({"text":"Hi"})",
       422},
      {json_post("/v1/tts", R"({"text":"Hi","speed":0.69})"), 422},
      {json_post("/v1/tts", R"({"text":"Hi","steps":101})"), 422},
      {json_post("/v1/tts", R"({"text":"Hi","silence_duration":10.5})"), 422},
      {json_post("/v1/tts", R"({"text":""})"), 422},
      {json_post("/v1/audio/speech", R"({"input":"Hi"})"), 422},
      {json_post("/v1/tts/batch", R"({"items":[]})"), 422},
      {json_post("/v1/tts/batch", items_65), 422},
      {json_post("/v1/tts", R"({"text":"Hi","response_format":"mp3"})"), 400},
      {json_post("/v1/tts", R"({"text":"Hi","lang":"xx"})"), 400},
      {json_post("/v1/tts", R"({"text":"Hi","voice":"nobody"})"), 400},
      {"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"GET /v1/styles HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
  };
  // A body that breaks the schema gives 422 with a "detail" member, as speed 0.69 does below the
  // minimum of 0.7. A value of the right type that names an unknown format, language or voice
  // gives 400.
  for (const auto &c : cases) {
    const RawReply reply = raw_exchange(port(), c.request, 2000);
    EXPECT_EQ(reply.status(), c.status) << c.request.substr(0, 120);
    if (c.status == 422) {
      EXPECT_TRUE(json::parse(reply.body()).contains("detail"));
    }
  }
}

TEST_F(WireTest, BrokenFramingGetsAClearAnswerAndTheServerGoesOn) {
  // The lengths "nope" and "-4" are not valid numbers of bytes and give 400, whereas
  // 1099511627776, which is 2 to the power of 40, is valid but too large and gives 413. The last
  // case sends all its 10 bytes, so it is refused for the missing boundary and not for a short
  // body.
  const struct {
    std::string request;
    int status; // 0: the server may simply close
  } cases[] = {
      {post_headers("/v1/tts", "Content-Type: application/json\r\nContent-Length: nope\r\n"), 400},
      {post_headers("/v1/tts", "Content-Type: application/json\r\nContent-Length: -4\r\n"), 400},
      {post_headers("/v1/tts",
                    "Content-Type: application/json\r\nContent-Length: 1099511627776\r\n"),
       413},
      {"BREW /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"not http at all\r\n\r\n", 400},
      {post_headers("/v1/styles/import",
                    "Content-Type: multipart/form-data\r\nContent-Length: 10\r\n") +
           "0123456789",
       400},
  };
  for (const auto &c : cases) {
    const RawReply reply = raw_exchange(port(), c.request, 2000);
    EXPECT_EQ(reply.status(), c.status) << c.request;
  }
  EXPECT_EQ(server_.client().Get("/v1/health")->status, 200);
}

TEST_F(WireTest, TruncatedBodiesAndVanishingClientsLeaveNoTrace) {
  const std::string style = style_of_size(4000, "half");
  // A body cut short, then the client stops sending.
  {
    const int fd = tessra::test::connect_loopback(port());
    ASSERT_GE(fd, 0);
    // The head takes a little over 100 of these 600 bytes, so it arrives whole and the cut falls
    // inside the body of at least 4000.
    test_support::send_all(fd, json_post("/v1/styles/import", style).substr(0, 600));
    ::shutdown(fd, SHUT_WR);
    // Only the sending side was shut down, so the server sees the end of the input and can still
    // answer. Both a 400 and a silent close are accepted; waiting for more bytes is not.
    const RawReply reply = test_support::read_reply(fd, 8000, true);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.status() == 0 || reply.status() == 400) << reply.bytes;
    ::close(fd);
  }
  // Clients that go away before their answer: during a synthesis and during an import.
  for (const std::string &request :
       {json_post("/v1/tts", R"({"text":"A longer sentence, so that the answer takes a while."})"),
        json_post("/v1/styles/import", style_of_size(4000, "gone")),
        json_post("/v1/tts/batch", R"({"items":[{"text":"One."},{"text":"Two."}]})")}) {
    const int fd = tessra::test::connect_loopback(port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd, request);
    ::close(fd);
  }
  // Gives the server time to deal with the abandoned requests, so that the directory is not
  // inspected while an import is still being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_.client().Get("/v1/health")->status, 200);
  // Only the cut-off style must be absent. "gone" was sent in full before its client left, so
  // whether it was saved is left open; the loop below asks just that no temporary file stays
  // behind.
  EXPECT_FALSE(std::filesystem::exists(server_.styles_dir() / "half.json"));
  for (const auto &entry : std::filesystem::directory_iterator(server_.styles_dir())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

} // namespace
} // namespace sorrely::server
