// Voice styles that can never work are refused where they come in: by the import route (400,
// nothing stored) and by the start-up scan (skipped). The model's networks say what shapes they
// take; values must be numbers a 32-bit float can hold. The store keeps a bounded number.

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/server/api/styles_store.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ServerHarness;

constexpr const char *kJson = "application/json";

// F1 of the small model with `change` applied: ttl [1, 16, 64], dp [1, 8, 16].
json style_with(const std::function<void(json &)> &change) {
  // The change works on a local copy, so one case cannot leak into the next.
  json style = test_support::builtin_style_json("F1");
  change(style);
  return style;
}

// The list is flat, without the nesting that the dims describe. That is why a count can be wrong
// without any row being ragged: 1100 values against 1 * 16 * 64 = 1024.
json flat_values(std::size_t n, double value = 0.25) { return json(std::vector<double>(n, value)); }

// One refused style: a label for the failure trace, the payload, and the exact message the import
// route must answer with.
struct BadStyle {
  const char *what;
  json style;
  std::string message;
};

// Each case spoils one thing in a style that otherwise fits, so the message shows which check
// caught it. The largest 32-bit float is about 3.4e38, so 1e39 and -3.5e38 are good doubles that
// fail only the range check.
std::vector<BadStyle> bad_styles() {
  const std::string prefix = "voice style cannot be used: ";
  return {
      {"ttl narrower than the model's", style_with([](json &s) {
         // 1 * 16 * 32 is 512, so the values agree with the dims and only the comparison with the
         // model can refuse the style.
         s["style_ttl"] = {{"dims", {1, 16, 32}}, {"data", flat_values(512)}};
       }),
       prefix + "'style_ttl' has dims 1x16x32, but the model takes 1x16x64"},
      {"two voices in one", style_with([](json &s) {
         s["style_ttl"] = {{"dims", {2, 16, 64}}, {"data", flat_values(2048)}};
       }),
       prefix + "'style_ttl' has dims 2x16x64, but the model takes 1x16x64"},
      {"dp without its batch dimension", style_with([](json &s) {
         // 8 * 16 equals 1 * 8 * 16, so the count suits the model too. The dims must match in
         // number as well as in product.
         s["style_dp"] = {{"dims", {8, 16}}, {"data", flat_values(128)}};
       }),
       prefix + "'style_dp' has dims 8x16, but the model takes 1x8x16"},
      {"more values than the dims ask",
       style_with([](json &s) { s["style_ttl"]["data"] = flat_values(1100); }),
       prefix + "'style_ttl' holds 1100 values but its dims 1x16x64 need 1024"},
      {"a value that is text", style_with([](json &s) { s["style_dp"]["data"][0][3][2] = "0.5"; }),
       prefix + "'style_dp' data holds a value that is not a number: \"0.5\""},
      {"a value beyond a float", style_with([](json &s) { s["style_dp"]["data"][0][0][0] = 1e39; }),
       prefix + "'style_dp' data holds 1e+39, which is beyond the range of a 32-bit float"},
      {"a negative value beyond a float",
       style_with([](json &s) { s["style_ttl"]["data"][0][15][63] = -3.5e38; }),
       prefix + "'style_ttl' data holds -3.5e+38, which is beyond the range of a 32-bit float"},
      {"fractional dims", style_with([](json &s) {
         s["style_dp"]["dims"] = {1, 8.5, 16};
       }),
       prefix + "'style_dp' dims must be a non-empty array of positive integers, got [1,8.5,16]"},
      {"ragged rows", style_with([](json &s) { s["style_dp"]["data"][0][7].erase(0); }),
       prefix + "'style_dp' data has arrays of unequal length at depth 3 (16 and 15)"},
      {"data that is no list", style_with([](json &s) {
         // The JSON library reads a list of pairs that start with a string as an object, so data
         // becomes {"a": 1} and not an array.
         s["style_dp"]["data"] = {{"a", 1}};
       }),
       prefix + "'style_dp' data must be an array of numbers"},
      {"members missing", style_with([](json &s) { s["style_dp"].erase("dims"); }),
       "voice style JSON is missing required keys/fields"},
  };
}

// Gives each test a server and a client of its own. The client is made from the server, so server_
// must stay declared before cli_.
class StylePayload : public ::testing::Test {
protected:
  void expect_refused(const httplib::Result &res, const std::string &message) {
    // ASSERT needs a function that returns void and leaves only this helper, so the calling test
    // goes on with its next request.
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->status, 400) << res->body;
    // The whole body is compared, so an extra or renamed member in the error fails too.
    EXPECT_EQ(json::parse(res->body), (json{{"error",
                                             {{"message", message},
                                              {"type", "invalid_request_error"},
                                              {"code", "invalid_style_payload"}}}}));
  }
  ServerHarness server_;
  httplib::Client cli_ = server_.client();
};

TEST_F(StylePayload, ImportRefusesStylesThatCanNeverWorkAndStoresNothing) {
  for (const auto &c : bad_styles()) {
    SCOPED_TRACE(c.what);
    json body = c.style;
    body["name"] = "bad";
    // The same style goes in twice, as a JSON body that holds its name and as an uploaded file
    // called bad.json. Both ways in must refuse it with the same message.
    expect_refused(cli_.Post("/v1/styles/import?overwrite=true", body.dump(), kJson), c.message);
    expect_refused(
        cli_.Post("/v1/styles/import?overwrite=true",
                  httplib::MultipartFormDataItems{{"file", c.style.dump(), "bad.json", kJson}}),
        c.message);
  }
  // Disk and memory are checked separately, since a refused style could be left behind in either
  // one.
  EXPECT_FALSE(fs::exists(server_.styles_dir() / "bad.json"));
  EXPECT_EQ(server_.state().custom_styles.size(), 0u);
  // A voice that fits still imports and speaks.
  json good = test_support::builtin_style_json("F1");
  good["name"] = "good";
  ASSERT_EQ(cli_.Post("/v1/styles/import", good.dump(), kJson)->status, 200);
  const auto spoken =
      cli_.Post("/v1/tts", json{{"text", "Hello there."}, {"voice", "good"}}.dump(), kJson);
  // The result is empty if the connection failed, so it must be tested before its status is read.
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body;
  EXPECT_TRUE(test_support::decode_audio(spoken->body).ok);
}

// The messages in bad_styles quote these shapes. If the small model changes, this test tells a
// changed model apart from a broken check.
TEST(StyleShapes, TheModelSaysWhichShapesItTakes) {
  const StyleShapes &shapes = test_support::small_model()->engine().style_shapes();
  EXPECT_EQ(shapes.ttl, (std::vector<std::int64_t>{1, 16, 64}));
  EXPECT_EQ(shapes.dp, (std::vector<std::int64_t>{1, 8, 16}));
}

TEST(StartupScanOfStyles, SkipsFilesThatCanNeverWork) {
  tessra::test::TempDir dir;
  std::size_t i = 0;
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // startup reads the directory.
  for (const auto &c : bad_styles())
    std::ofstream(dir.path() / ("bad" + std::to_string(i++) + ".json")) << c.style.dump();
  std::ofstream(dir.path() / "fine.json") << test_support::builtin_style_json("M2").dump();
  // The test keeps its own share of the state, because the options that carry it are moved into
  // the app.
  auto state = std::make_shared<ServerState>("sorrely-3", test_support::small_model(), dir.path());
  AppOptions options;
  options.state = state;
  auto app = create_app(std::move(options));
  app->startup();
  // Comparing the whole map proves both halves: fine.json is offered, and none of the bad files
  // is.
  EXPECT_EQ(state->custom_styles.snapshot(), (StyleMap{{"fine", dir.path() / "fine.json"}}));
}

TEST_F(StylePayload, TheStoreKeepsABoundedNumberOfStyles) {
  fs::create_directories(server_.styles_dir());
  const std::string style = test_support::builtin_style_json("F3").dump();
  // Writes one style fewer than the limit: with 1000, i runs from 0 to 998, which makes 999 files.
  // They bypass the import route, so the refusal below depends on the store counting what is on
  // disk.
  for (std::size_t i = 0; i + 1 < kMaxImportedStyles; ++i)
    std::ofstream(server_.styles_dir() / ("s" + std::to_string(i) + ".json")) << style;
  json body = test_support::builtin_style_json("F3");
  body["name"] = "last";
  // This import takes the last free place, which shows that the limit itself is still allowed. The
  // next new name would be number 1001 and gets 507.
  ASSERT_EQ(cli_.Post("/v1/styles/import", body.dump(), kJson)->status, 200);
  body["name"] = "one-more";
  const auto full = cli_.Post("/v1/styles/import", body.dump(), kJson);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 507) << full->body;
  EXPECT_EQ(json::parse(full->body),
            (json{{"error",
                   {{"message", "the style store is full: it keeps at most 1000 imported styles"},
                    {"type", "server_error"},
                    {"code", "style_store_full"}}}}));
  EXPECT_FALSE(fs::exists(server_.styles_dir() / "one-more.json"));
  // Replacing a stored style adds none.
  body["name"] = "last";
  // A full store must still accept an overwrite, so the limit cannot be judged by the count alone.
  EXPECT_EQ(cli_.Post("/v1/styles/import?overwrite=true", body.dump(), kJson)->status, 200);
}

} // namespace
} // namespace sorrely::server
