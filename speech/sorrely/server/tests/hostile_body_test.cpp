// Request bodies and stored files that a hostile page or process can send: nesting far deeper
// than any real body, numbers beyond a double, control characters in the text. Every one gets
// the route's ordinary error, with the envelope and the cross-origin headers, and the server
// keeps answering.

#include <fstream>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/json_input.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HarnessOptions;
using test_support::ServerHarness;

// Sends deeply nested arrays, out-of-range numbers, control characters and broken escapes to a
// real server and checks the refusal. The HostileBody tests post through one fixture client that
// carries an Origin header, then hand the reply to a checker: 422 with a detail list for the
// speech routes, or an error envelope for imports and failed synthesis. Style bodies are spliced
// together as text, because a JSON library could not write such values itself. The last test needs
// no HTTP: it puts bad files on disk, runs startup and calls the loader directly.
constexpr const char *kJson = "application/json";
constexpr const char *kOrigin = "http://localhost:3000";

// `levels` arrays around `inner`: "[[[0]]]".
std::string nested(std::size_t levels, const std::string &inner = "0") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// About 400 KB: far beyond the stack of a worker thread for any recursive walk.
const std::string kDeep = nested(200000);

// The server allows kOrigin and post() sends it, so the checkers can demand the cross-origin
// header on error replies too. server_ must stay declared before cli_, which is built from it.
class HostileBody : public ::testing::Test {
protected:
  static HarnessOptions options() {
    HarnessOptions o;
    o.cors_origins = {kOrigin};
    return o;
  }
  httplib::Result post(const std::string &path, const std::string &body,
                       const char *content_type = kJson) {
    return cli_.Post(path, httplib::Headers{{"Origin", kOrigin}}, body, content_type);
  }
  // ASSERT_TRUE returns from this helper alone, so the status is not read through an empty result,
  // but the calling test goes on.
  void expect_server_alive() {
    const auto health = cli_.Get("/v1/health");
    ASSERT_TRUE(health) << "the server no longer answers";
    EXPECT_EQ(health->status, 200);
  }
  ServerHarness server_{options()};
  httplib::Client cli_ = server_.client();
};

// The validation answer for a body that is not acceptable JSON: one json_invalid entry.
void expect_json_invalid(const httplib::Result &res) {
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, 422) << res->body.substr(0, 300);
  EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kOrigin);
  const json detail = json::parse(res->body).at("detail");
  ASSERT_EQ(detail.size(), 1u) << res->body;
  EXPECT_EQ(detail[0]["type"], "json_invalid");
  EXPECT_EQ(detail[0]["loc"][0], "body");
}

// Compares the start of the message, so that callers can leave out parser detail such as a column
// number. rfind with position 0 can match nowhere but at the start, which makes it a prefix test.
void expect_error(const httplib::Result &res, int status, const std::string &code,
                  const std::string &message_start) {
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, status) << res->body.substr(0, 300);
  EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kOrigin);
  const json error = json::parse(res->body).at("error");
  EXPECT_EQ(error["code"], code);
  const std::string message = error["message"];
  EXPECT_EQ(message.rfind(message_start, 0), 0u) << message;
}

// Splices ttl_data in as raw text right after the opening brace of style_ttl, so it may be
// something json could not hold, such as 1e400. The search key has no spaces because dump()
// without an indent writes none. The added comma relies on style_ttl having at least one member
// already.
std::string style_with(const std::string &ttl_data) {
  json style = test_support::builtin_style_json("F1");
  std::string text = style.dump();
  const std::string key = "\"style_ttl\":{";
  const auto at = text.find(key);
  return text.insert(at + key.size(), "\"extra\":" + ttl_data + ",");
}

TEST_F(HostileBody, DeepNestingIsRefusedOnEveryJsonRoute) {
  const std::string routes[] = {"/v1/tts", "/v1/audio/speech", "/v1/tts/batch"};
  for (const auto &route : routes) {
    SCOPED_TRACE(route);
    // The same three bodies go to each route, whatever fields it needs: a bare array, an unknown
    // member beside valid ones, and a value inside a batch item. The answer is the same since the
    // parse fails before fields are looked at.
    for (const std::string &body : {kDeep, R"({"text":"Hi","input":"Hi","ignored":)" + kDeep + "}",
                                    R"({"items":[{"text":)" + kDeep + "}]}"}) {
      expect_json_invalid(post(route, body));
    }
  }
  // The whole limit is usable, also where the 422 answer echoes the value back.
  const std::string at_limit = nested(tessra::kMaxJsonDepth - 1);
  // The object around the arrays is a level too, hence the minus one: with a limit of 128, 127
  // arrays and one object. An array is the wrong type for text, so this 422 is a field error that
  // carries the value back.
  const auto echoed = post("/v1/tts", R"({"text":)" + at_limit + "}");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 422);
  EXPECT_EQ(json::parse(echoed->body)["detail"][0]["input"], json::parse(at_limit));
  // Here the same nesting sits in a member the route does not use, so the request succeeds.
  const auto spoken = post("/v1/tts", R"({"text":"Hello","ignored":)" + at_limit + "}");
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body.substr(0, 300);
  expect_server_alive();
}

TEST_F(HostileBody, DeepNestingIsRefusedOnImportAndNeverStored) {
  // substr(1) below drops the opening brace of this text, so that a name can be put in front as
  // the first member.
  const std::string deep_style = style_with(kDeep);
  expect_error(post("/v1/styles/import", R"({"name":"deep",)" + deep_style.substr(1)), 400,
               "invalid_json", "invalid JSON body");
  const auto multipart =
      cli_.Post("/v1/styles/import", httplib::Headers{{"Origin", kOrigin}},
                httplib::MultipartFormDataItems{{"file", deep_style, "deep.json", kJson}});
  expect_error(multipart, 400, "invalid_json",
               "invalid JSON in uploaded file: parse error at line 1, column ");
  // expect_error compared just the start of the message; this checks that the parser's reason, the
  // depth limit, reaches the client as well.
  EXPECT_NE(json::parse(multipart->body)["error"]["message"].get<std::string>().find(
                "nesting deeper than 128 levels"),
            std::string::npos);
  // The upload would have been stored under its file stem, so a missing deep.json shows that
  // nothing was written before the refusal.
  EXPECT_FALSE(fs::exists(server_.styles_dir() / "deep.json"));
  // Within the limit, extra members are stored and the voice speaks.
  const auto fine = cli_.Post(
      "/v1/styles/import",
      httplib::MultipartFormDataItems{{"file", style_with(nested(100)), "fine.json", kJson}});
  // The 100 arrays lie inside style_ttl, which lies inside the root object: 102 levels, under the
  // limit of 128.
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200) << fine->body;
  const auto spoken = post("/v1/tts", R"({"text":"Hello","voice":"fine"})");
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body.substr(0, 300);
  expect_server_alive();
}

TEST_F(HostileBody, NumbersBeyondADoubleAreMalformedJson) {
  // The largest double is about 1.8e308, so 1e400 and -1e309 both overflow. The third spelling
  // covers a capital E with an explicit plus sign.
  for (const char *number : {"1e400", "-1e309", "1E+99999"}) {
    SCOPED_TRACE(number);
    const std::string n = number;
    expect_json_invalid(post("/v1/tts", R"({"text":"Hi","ignored":)" + n + "}"));
    // speed is a field the route reads, yet the answer is still json_invalid and not a complaint
    // about the field's range.
    expect_json_invalid(post("/v1/tts", R"({"text":"Hi","speed":)" + n + "}"));
    expect_json_invalid(
        post("/v1/audio/speech", R"({"model":"sorrely-3","input":"Hi","x":[)" + n + "]}"));
    expect_json_invalid(post("/v1/tts/batch", R"({"items":[{"text":"Hi","steps":)" + n + "}]}"));
    // A simple request (no preflight) with no content type at all is read as JSON too.
    const std::string simple = R"({"text":"Hi","x":)" + n + "}";
    // Written by hand so that the request carries no Content-Type header.
    const auto raw = test_support::raw_exchange(
        server_.port(),
        "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kOrigin) +
            "\r\nContent-Length: " + std::to_string(simple.size()) +
            "\r\nConnection: close\r\n\r\n" + simple);
    EXPECT_EQ(raw.status(), 422);
    EXPECT_EQ(raw.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(json::parse(raw.body())["detail"][0]["type"], "json_invalid");
    // The import route reports the same parse failure in its own form: 400 with an error envelope
    // in place of 422 with a detail list.
    expect_error(post("/v1/styles/import", R"({"name":"big","x":)" + n + "}"), 400, "invalid_json",
                 "invalid JSON body");
    expect_error(
        cli_.Post("/v1/styles/import", httplib::Headers{{"Origin", kOrigin}},
                  httplib::MultipartFormDataItems{{"file", style_with(n), "big.json", kJson}}),
        400, "invalid_json", "invalid JSON in uploaded file: parse error at line 1, column ");
  }
  expect_server_alive();
}

TEST_F(HostileBody, ControlCharactersInTheTextAreNamedVisiblyAndWhole) {
  const struct {
    const char *body;
    const char *message;
  } cases[] = {
      {R"({"text":"Hi\u0000there"})",
       "synthesis failed: Found 1 unsupported character(s): ['\\x00']"},
      {R"({"text":"a\u0000b\u0001c\u001bd\u200be"})",
       "synthesis failed: Found 4 unsupported character(s): ['\\x00', '\\x01', '\\x1b', "
       "'\\u200b']"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = post("/v1/tts", c.body);
    expect_error(res, 500, "synthesis_failed", c.message);
    // expect_error accepts anything after the expected start. Full equality also catches trailing
    // text, and a message cut off at the NUL would fail both.
    EXPECT_EQ(json::parse(res->body)["error"]["message"], c.message);
  }
}

TEST_F(HostileBody, LoneSurrogateEscapesAreMalformedJson) {
  // A lone surrogate names no character, so no text can hold it: refused like any bad escape.
  expect_json_invalid(post("/v1/tts", R"({"text":"Hi \ud800"})"));
  // A low surrogate with no high one before it, and in a member other than text.
  expect_json_invalid(post("/v1/tts", R"({"text":"Hi","voice":"\udc00x"})"));
  expect_error(post("/v1/styles/import", R"({"name":"\ud800"})"), 400, "invalid_json",
               "invalid JSON body");
}

TEST(HostileStyleFile, StartupSkipsADeepStoredStyleAndLoadingItFailsCleanly) {
  tessra::test::TempDir dir;
  fs::create_directories(dir.path());
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before startup() reads the directory.
  std::ofstream(dir.path() / "deep.json") << style_with(kDeep);
  std::ofstream(dir.path() / "huge.json") << style_with("[1e400]");
  std::ofstream(dir.path() / "fine.json") << style_with(nested(100));
  auto state = std::make_shared<ServerState>("sorrely-3", test_support::small_model(), dir.path());
  AppOptions options;
  options.state = state;
  auto app = create_app(std::move(options));
  app->startup();
  // The two bad files are missing from the map, and startup() returned without throwing because of
  // them.
  EXPECT_EQ(state->custom_styles.snapshot(), (StyleMap{{"fine", dir.path() / "fine.json"}}));
  for (const char *name : {"deep.json", "huge.json"}) {
    try {
      // Loads by path, without going through the map that startup filled. Reaching ADD_FAILURE
      // means that no exception was thrown; an exception of a type other than ValueError would
      // fail the test as well.
      test_support::small_model()->get_voice_style_from_path(dir.path() / name);
      ADD_FAILURE() << name << " loaded";
    } catch (const ValueError &e) {
      EXPECT_EQ(std::string(e.what()), "Voice style file is malformed at " +
                                           (dir.path() / name).string() +
                                           ". Please check the file format.");
    }
  }
  app->shutdown();
}

} // namespace
} // namespace sorrely::server
