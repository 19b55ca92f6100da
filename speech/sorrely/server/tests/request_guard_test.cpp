// Who may send to the server: requests as a hostile web page's browser sends them (a foreign
// Origin, a rebinding Host) against a live server, and the rules for names and addresses.

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/server/request_guard.h"

namespace sorrely::server {
namespace {

using nlohmann::json;
using test_support::HarnessOptions;
using test_support::raw_exchange;
using test_support::RawReply;
using test_support::ServerHarness;

// Sends requests to a live server, most of them written out byte by byte, and checks which Origin
// and Host headers it accepts. The fixture's host() and tts_post() build requests that name the
// server's real address, and expect_refusal checks the common form of a 403 answer. The tests
// named RequestGuardRules call RequestGuard without a server; there set_listen_host comes before
// inspect, because the listening address decides whether the Host header is checked. This origin
// is the one the fixture lists and the tests expect to be let in.
constexpr const char *kListed = "http://localhost:3000";
// Appears in no list of allowed origins here, so it stands for any foreign page.
constexpr const char *kEvil = "http://evil.example";

// Reads the bytes unchanged so that two readings can be compared exactly. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The ASSERT guards the lookups below, which need a JSON object. It ends only this function, so
// the calling test goes on to its next request.
void expect_refusal(const RawReply &reply, const std::string &code) {
  EXPECT_EQ(reply.status(), 403) << reply.bytes.substr(0, 300);
  const json body = json::parse(reply.body(), nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.bytes.substr(0, 300);
  EXPECT_EQ(body["error"]["code"], code);
  EXPECT_EQ(body["error"]["type"], "invalid_request_error");
  // Without this header a browser keeps the answer from the foreign page, so not even a refusal
  // may carry it.
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "");
}

class RequestGuardLive : public ::testing::Test {
protected:
  // Static because it is called to initialise server_, before the fixture is fully constructed.
  static HarnessOptions with_cors() {
    HarnessOptions o;
    o.cors_origins = {kListed, "https://tessra.app"};
    return o;
  }
  ServerHarness server_{with_cors()};
  int port() const { return server_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // The headers are pasted in as they are, so each one must end with \r\n; an empty string adds
  // none. Connection: close asks the server to end the connection after its answer.
  std::string tts_post(const std::string &headers, const std::string &body) const {
    return "POST /v1/tts HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
};

// The status alone would not prove that nothing was written, so the stored file is also compared
// before and after the refused import.
TEST_F(RequestGuardLive, ForeignOriginCannotOverwriteAnImportedVoice) {
  auto cli = server_.client();
  json mine = test_support::builtin_style_json("F1");
  mine["name"] = "mine";
  ASSERT_EQ(cli.Post("/v1/styles/import", mine.dump(), "application/json")->status, 200);
  const auto stored = server_.styles_dir() / "mine.json";
  const std::string before = read_file(stored);

  // What a page's <form enctype="multipart/form-data"> or fetch(FormData) sends.
  const std::string boundary = "----formboundary7MA4YWxk";
  // Another voice than the F1 imported above, so an overwrite would change the stored bytes.
  const std::string theirs = test_support::builtin_style_json("M5").dump();
  // The name field repeats "mine", the style already stored. The last boundary ends with two more
  // dashes, which closes the form, so the request is complete and its Origin is the reason for the
  // refusal.
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nmine\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"mine.json\"\r\nContent-Type: application/json\r\n\r\n" +
                           theirs + "\r\n--" + boundary + "--\r\n";
  const RawReply reply = raw_exchange(
      port(), "POST /v1/styles/import?overwrite=true HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " +
                  kEvil + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  expect_refusal(reply, "origin_not_allowed");
  // The message names the refused origin, so that a user can see which one to allow.
  EXPECT_NE(json::parse(reply.body())["error"]["message"].get<std::string>().find(kEvil),
            std::string::npos);
  EXPECT_EQ(read_file(stored), before);
}

TEST_F(RequestGuardLive, ForeignUntypedPostIsRefusedFromItsHeadersWithoutReachingTheEngine) {
  // The engine is busy: a request that reached it would wait for the lock.
  std::lock_guard busy(server_.state().synth_lock);
  const auto start = std::chrono::steady_clock::now();
  // Only the headers go out; a body of 40 bytes is announced but never sent.
  const RawReply reply = raw_exchange(port(),
                                      "POST /v1/tts HTTP/1.1\r\nHost: " + host() +
                                          "\r\nOrigin: " + kEvil + "\r\nContent-Length: 40\r\n\r\n",
                                      5000, true);
  expect_refusal(reply, "origin_not_allowed");
  // The announced 40 bytes never come, so the server must close the connection instead of waiting
  // for them.
  EXPECT_TRUE(reply.closed);
  // Bounds the whole exchange, so an answer that came only after a long wait for the lock or the
  // body would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(RequestGuardLive, EveryKindOfRequestFromAForeignOriginIsRefused) {
  const std::string foreign = std::string("Origin: ") + kEvil + "\r\n";
  // A plain GET and a preflight are refused just like the posts, so the rule does not depend on
  // the method, the content type or the presence of a body.
  const std::string requests[] = {
      "GET /v1/health HTTP/1.1\r\nHost: " + host() + "\r\n" + foreign + "Connection: close\r\n\r\n",
      "OPTIONS /v1/tts HTTP/1.1\r\nHost: " + host() + "\r\n" + foreign +
          "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
      tts_post(foreign + "Content-Type: text/plain;charset=UTF-8\r\n", R"({"text":"Hi"})"),
      // A sandboxed frame or a file:// page.
      tts_post("Origin: null\r\n", R"({"text":"Hi"})"),
      // A client that waits for permission before sending the body never gets it.
      "POST /v1/tts HTTP/1.1\r\nHost: " + host() + "\r\n" + foreign +
          "Expect: 100-continue\r\nContent-Length: 14\r\n\r\n",
      // A listed origin does not excuse a second, foreign one.
      tts_post(std::string("Origin: ") + kListed + "\r\n" + foreign, R"({"text":"Hi"})"),
  };
  for (const auto &request : requests) {
    SCOPED_TRACE(request);
    expect_refusal(raw_exchange(port(), request), "origin_not_allowed");
  }
}

TEST_F(RequestGuardLive, ListedOwnAndAbsentOriginsWorkAsBefore) {
  // A request without an Origin, as from a command line client, and one from the server's own
  // pages are both served without a CORS header, since neither crosses origins.
  const struct {
    std::string headers;
    std::string allow_origin; // expected Access-Control-Allow-Origin
  } cases[] = {
      {"", ""},
      {std::string("Origin: ") + kListed + "\r\n", kListed},
      // The API documentation page served by this server.
      {"Origin: http://" + host() + "\r\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.headers);
    // The body is read as JSON even when the request names no content type.
    for (const std::string content_type : {"Content-Type: application/json\r\n", ""}) {
      const RawReply reply =
          raw_exchange(port(), tts_post(c.headers + content_type, R"({"text":"Hi","voice":"F1"})"));
      EXPECT_EQ(reply.status(), 200) << reply.bytes.substr(0, 300);
      EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allow_origin);
    }
  }
  const RawReply preflight = raw_exchange(
      port(), "OPTIONS /v1/tts HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + kListed +
                  "\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preflight.status(), 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), kListed);
}

TEST_F(RequestGuardLive, RebindingHostIsRefusedEvenFromItsOwnOrigin) {
  // The second name carries the server's real port, and the last two begin with a loopback name,
  // so neither a matching port nor a matching prefix may be enough.
  const std::vector<std::string> names = {"evil.example", "evil.example:" + std::to_string(port()),
                                          "127.0.0.1.evil.example", "localhost.evil.example:80"};
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    // After rebinding, the page's requests are same-origin: its Origin matches the Host.
    for (const std::string &origin : {std::string(), "Origin: http://" + name + "\r\n"}) {
      expect_refusal(raw_exchange(port(), "GET /v1/styles HTTP/1.1\r\nHost: " + name + "\r\n" +
                                              origin + "Connection: close\r\n\r\n"),
                     "host_not_allowed");
    }
  }
  const RawReply ok =
      raw_exchange(port(), "GET /v1/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) +
                               "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.status(), 200);
}

TEST_F(RequestGuardLive, DocumentationNamesTheRefusals) {
  auto cli = server_.client();
  const auto openapi = cli.Get("/openapi.json");
  ASSERT_TRUE(openapi);
  const json doc = json::parse(openapi->body);
  // Walks each documented operation, so a new route whose 403 answer lacks either code fails here.
  for (const auto &[path, methods] : doc["paths"].items()) {
    for (const auto &[method, op] : methods.items()) {
      const std::string text = op["responses"]["403"]["description"];
      EXPECT_NE(text.find("origin_not_allowed"), std::string::npos) << method << " " << path;
      EXPECT_NE(text.find("host_not_allowed"), std::string::npos) << method << " " << path;
    }
  }
  const auto page = cli.Get("/docs");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("origin_not_allowed"), std::string::npos);
}

TEST(RequestGuardRules, LoopbackHostHeaders) {
  // The whole value must match: a loopback name in any case, optionally followed by a colon and a
  // port. An empty port, a letter in it, six digits, a trailing dot or a trailing space make it
  // fail. An IPv6 address needs its brackets, as it does in a Host header.
  const struct {
    const char *value;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:7788", true},
      {"localhost", true},
      {"LocalHost:7788", true},
      {"[::1]", true},
      {"[::1]:7788", true},
      {"localhost:", false},
      {"localhost:77a8", false},
      {"localhost:123456", false},
      {"localhost.", false},
      {"::1", false},
      {"[::1]x", false},
      {"[::1", false},
      {"127.0.0.2", false},
      {"127.0.0.1:80:80", false},
      {"evil.example", false},
      {"localhost@evil", false},
      {"", false},
      {"127.0.0.1 ", false},
      {"0.0.0.0:7788", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RequestGuard::is_loopback_host_header(c.value), c.loopback) << c.value;
  }
}

TEST(RequestGuardRules, HostCheckOnlyWhileListeningOnLoopback) {
  const struct {
    const char *listen;
    bool checks;
  } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"localhost", true},    {"::1", true},
               {"0.0.0.0", false},  {"::", false},        {"192.168.1.20", false}};
  const http::Headers rebinding = {{"Host", "evil.example:7788"}};
  for (const auto &c : cases) {
    RequestGuard guard({});
    guard.set_listen_host(c.listen);
    EXPECT_EQ(guard.checks_host(), c.checks) << c.listen;
    // inspect returns a refusal or nothing. The request has no Origin, so only its Host can be
    // refused, and the result must follow checks_host().
    EXPECT_EQ(guard.inspect(rebinding).has_value(), c.checks) << c.listen;
  }
  // Deliberately bound elsewhere, the page the server serves itself keeps working, and a foreign
  // origin is still refused.
  RequestGuard open({"https://tessra.app"});
  open.set_listen_host("0.0.0.0");
  EXPECT_FALSE(
      open.inspect({{"Host", "192.168.1.20:7788"}, {"Origin", "http://192.168.1.20:7788"}}));
  const auto refused = open.inspect({{"Host", "192.168.1.20:7788"}, {"Origin", kEvil}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "origin_not_allowed");
  // Two Host headers leave no own origin to trust.
  RequestGuard guard({});
  // The Origin equals the first Host and both are loopback names, so a check that simply picked
  // the first would let this request through.
  EXPECT_TRUE(guard.inspect(
      {{"Host", "127.0.0.1"}, {"Host", "localhost"}, {"Origin", "http://127.0.0.1"}}));
}

} // namespace
} // namespace sorrely::server
