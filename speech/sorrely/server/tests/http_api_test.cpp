// The routes as a client sees them: a real server on loopback with the small model.

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/base64.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::decode_audio;
using test_support::HarnessOptions;
using test_support::ServerHarness;

// Drives the health, speech, batch and style routes over HTTP and checks status, headers and body
// against exact expected values. HttpApi tests talk to a server with a loaded engine, while
// NotReadyServer has neither engine nor startup, to show which checks come before readiness.
// Replies go through expect_envelope for errors or expect_audio for sound, which decodes the body
// and compares it with its headers. Imports write into the harness's styles directory, so tests
// can follow a voice from upload to file, list and speech. The last test runs the startup scan on
// a directory of its own, without HTTP.
constexpr const char *kJson = "application/json";
// Error messages list the languages in exactly this order, and the tests compare whole strings, so
// a language added or moved on the server must be changed here too.
const std::string kAllLangs =
    "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, "
    "ro, ru, sk, sl, sv, tr, uk, vi, na";

// Compares the whole body, so an extra or missing member fails as well as a wrong one. The default
// type suits refused requests; callers expecting a 500 or 503 pass "server_error".
void expect_envelope(const httplib::Result &res, int status, const std::string &code,
                     const std::string &message,
                     const std::string &type = "invalid_request_error") {
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const json body = json::parse(res->body);
  EXPECT_EQ(body, (json{{"error", {{"message", message}, {"type", type}, {"code", code}}}}));
}

// One mono WAV at the model's rate, with the three audio headers describing it.
void expect_audio(const httplib::Result &res, const std::string &mime) {
  ASSERT_TRUE(res) << "no answer";
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), mime);
  EXPECT_EQ(res->get_header_value("X-Sorrely-Version"), "1.3.1");
  EXPECT_EQ(res->get_header_value("X-Sample-Rate"), "44100");
  const std::string duration = res->get_header_value("X-Audio-Duration");
  // Exactly three decimals are required, so "0.68" would fail where "0.680" passes.
  EXPECT_TRUE(std::regex_match(duration, std::regex(R"(\d+\.\d{3})"))) << duration;
  const auto audio = decode_audio(res->body);
  ASSERT_TRUE(audio.ok);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.sample_rate, 44100);
  EXPECT_GT(audio.frames, 0);
  // Rounding to three decimals can be off by up to half a millisecond, hence the tolerance. For
  // example, 30000 frames last 0.68027 s, the header says 0.680, and the difference is 0.00027.
  EXPECT_NEAR(std::stod(duration), static_cast<double>(audio.frames) / 44100.0, 0.0005);
}

// GoogleTest builds a new fixture object for each test, so each one starts its own ServerHarness.
// cli_ is made from server_ and must stay declared after it.
class HttpApi : public ::testing::Test {
protected:
  // Takes a json value and so can send nothing but well-formed JSON. Tests that need broken text,
  // a query string or a form call cli_.Post themselves.
  httplib::Result post(const std::string &path, const json &body) {
    return cli_.Post(path, body.dump(), kJson);
  }
  ServerHarness server_;
  httplib::Client cli_ = server_.client();
};

// Holds the server in the state before it is ready: no engine is given and startup is not run.
// options() is static because it is called while the members are still being initialised.
class NotReadyServer : public ::testing::Test {
protected:
  static HarnessOptions options() {
    HarnessOptions o;
    o.with_engine = false;
    o.run_startup = false;
    return o;
  }
  ServerHarness server_{options()};
  httplib::Client cli_ = server_.client();
};

TEST_F(HttpApi, HealthReportsTheModelAndEveryVoice) {
  const auto res = cli_.Get("/v1/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The ten voices are the built-in F1 to F5 and M1 to M5; nothing has been imported yet.
  EXPECT_EQ(json::parse(res->body), (json{{"status", "ok"},
                                          {"model", "sorrely-3"},
                                          {"sample_rate", 44100},
                                          {"version", "1.3.1"},
                                          {"voices_loaded", 10}}));
}

TEST_F(NotReadyServer, HealthSaysLoadingAndEngineRoutesAnswerNotReady) {
  const auto health = cli_.Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  // Health keeps its usual shape while loading, not the error envelope, so a caller can read the
  // status from it. The sample rate is null because there is no engine to supply it.
  EXPECT_EQ(json::parse(health->body), (json{{"status", "loading"},
                                             {"model", "sorrely-3"},
                                             {"sample_rate", nullptr},
                                             {"version", "1.3.1"},
                                             {"voices_loaded", 0}}));
  expect_envelope(cli_.Get("/v1/styles"), 503, "not_ready", "server not ready", "server_error");
  // Readiness is checked before the format.
  expect_envelope(cli_.Post("/v1/tts", R"({"text":"Hi","response_format":"mp3"})", kJson), 503,
                  "not_ready", "server not ready", "server_error");
  expect_envelope(cli_.Post("/v1/tts/batch", R"({"items":[{"text":"Hi"}]})", kJson), 503,
                  "not_ready", "server not ready", "server_error");
  expect_envelope(cli_.Post("/v1/styles/import", R"({"name":"x"})", kJson), 503, "not_ready",
                  "server not ready", "server_error");
  // The model checks of the OpenAI route come before readiness.
  expect_envelope(
      cli_.Post("/v1/audio/speech", R"({"model":"sorrely-2","input":"Hi"})", kJson), 400,
      "model_not_loaded",
      "this server serves 'sorrely-3'; request asked for 'sorrely-2'. Restart with --model "
      "sorrely-2 to switch.");
  // With the right model name the request passes the model check and is then stopped by readiness,
  // which shows the order of the two.
  expect_envelope(cli_.Post("/v1/audio/speech", R"({"model":"sorrely-3","input":"Hi"})", kJson),
                  503, "not_ready", "server not ready", "server_error");
}

TEST_F(HttpApi, NativeSpeechAnswersAWavFileWithTheAudioHeaders) {
  const auto res = post("/v1/tts", {{"text", "Hello"},
                                    {"voice", "M1"},
                                    {"lang", "en"},
                                    {"speed", 1.0},
                                    {"response_format", "wav"}});
  expect_audio(res, "audio/wav");
  EXPECT_EQ(res->body.substr(0, 4), "RIFF");
  // A WAV file starts with "RIFF", then a four-byte size, then "WAVE", so the second tag begins at
  // byte 8.
  EXPECT_EQ(res->body.substr(8, 4), "WAVE");
}

TEST_F(HttpApi, EveryFormatAndEverySettingReachesTheEngine) {
  // The format is matched after trimming spaces and ignoring case, so " FLAC " selects flac.
  expect_audio(post("/v1/tts", {{"text", "Hello there."}, {"response_format", " FLAC "}}),
               "audio/flac");
  // 10 is the smallest chunk length the engine takes, as the refusal below says, and a silence of
  // 0.0 is valid too.
  expect_audio(post("/v1/tts", {{"text", "Hello there."},
                                {"response_format", "ogg"},
                                {"steps", 2},
                                {"max_chunk_length", 10},
                                {"silence_duration", 0.0},
                                {"voice", "F3"}}),
               "audio/ogg");
  // The engine's own refusals are synthesis failures, so a value reaching it is visible.
  expect_envelope(post("/v1/tts", {{"text", "Hello there."}, {"max_chunk_length", 5}}), 500,
                  "synthesis_failed",
                  "synthesis failed: max_len must be at least 10, got 5. Very small chunks may "
                  "produce poor quality speech.",
                  "server_error");
}

TEST_F(HttpApi, NativeSpeechErrorsCarryTheirCodesAndMessages) {
  // The rows fix the order of checks as well as the texts: a request with both a bad language and
  // a bad format gets the format error. Messages quote the value as it was sent, so " Mp3 " keeps
  // its spaces and capital. A voice that looks like a path is just an unknown name. Blank text is
  // refused by the engine, hence 500 and the one row that sets its own type.
  const struct {
    json body;
    int status;
    std::string code;
    std::string message;
    std::string type = "invalid_request_error";
  } cases[] = {
      {{{"text", "Hi"}, {"response_format", "mp3"}},
       400,
       "unsupported_response_format",
       "unsupported response_format 'mp3'"},
      {{{"text", "Hi"}, {"response_format", " Mp3 "}},
       400,
       "unsupported_response_format",
       "unsupported response_format ' Mp3 '"},
      {{{"text", "Hi"}, {"lang", ""}},
       400,
       "unsupported_lang",
       "unsupported lang ''; valid: " + kAllLangs},
      {{{"text", "Hi"}, {"lang", "xx"}, {"response_format", "mp3"}},
       400,
       "unsupported_response_format",
       "unsupported response_format 'mp3'"},
      {{{"text", "Hi"}, {"voice", "nobody"}}, 400, "unknown_voice", "unknown voice 'nobody'"},
      {{{"text", "Hi"}, {"voice", "../voice_styles/M1"}},
       400,
       "unknown_voice",
       "unknown voice '../voice_styles/M1'"},
      {{{"text", "   "}},
       500,
       "synthesis_failed",
       "synthesis failed: Text cannot be empty",
       "server_error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_envelope(post("/v1/tts", c.body), c.status, c.code, c.message, c.type);
  }
}

TEST_F(HttpApi, AbsentLanguageLetsTheEngineChoose) {
  // A null language is accepted, whereas an empty string is refused as unsupported on this route.
  expect_audio(post("/v1/tts", {{"text", "Hello"}, {"lang", nullptr}}), "audio/wav");
}

TEST_F(HttpApi, OpenAiRouteChecksTheModelAndUsesTheLongFormatMessage) {
  // No voice, format or language is given, so the route's defaults must be enough to produce
  // audio.
  const auto ok = post("/v1/audio/speech", {{"model", "sorrely-3"}, {"input", "Hello"}});
  expect_audio(ok, "audio/wav"); // the default is wav, not a compressed format
  expect_audio(post("/v1/audio/speech", {{"model", "sorrely-3"},
                                         {"input", "Hello"},
                                         {"voice", "F2"},
                                         {"response_format", "ogg"},
                                         {"speed", 1.5},
                                         {"lang", "en"}}),
               "audio/ogg");
  // A name outside the known list is unknown_model. A known model that this server does not serve
  // gets model_not_loaded, as the not-ready test shows with sorrely-2.
  expect_envelope(post("/v1/audio/speech", {{"model", "tts-1"}, {"input", "Hi"}}), 400,
                  "unknown_model", "unknown model 'tts-1'; valid: sorrely, sorrely-2, sorrely-3");
  // This route names the formats it can produce, where /v1/tts stops after quoting the bad one.
  expect_envelope(post("/v1/audio/speech",
                       {{"model", "sorrely-3"}, {"input", "Hi"}, {"response_format", "mp3"}}),
                  400, "unsupported_response_format",
                  "unsupported response_format 'mp3'; set response_format to one of: wav, flac, "
                  "ogg");
  expect_envelope(
      post("/v1/audio/speech", {{"model", "sorrely-3"}, {"input", "Hi"}, {"lang", "zz"}}), 400,
      "unsupported_lang", "unsupported lang 'zz'; valid: " + kAllLangs);
  // Values are normally quoted with single quotes; one that contains an apostrophe is put in
  // double quotes.
  expect_envelope(
      post("/v1/audio/speech", {{"model", "sorrely-3"}, {"input", "Hi"}, {"voice", "it's"}}), 400,
      "unknown_voice", "unknown voice \"it's\"");
}

TEST_F(HttpApi, BatchAnswersEveryItemInOrderAsBase64Audio) {
  // The braces decide the JSON type: nlohmann::json turns a list made up of string-and-value pairs
  // into an object and other lists into an array. The outer pair around the items therefore makes
  // the array, and dropping it would change the request.
  const auto res = post("/v1/tts/batch",
                        {{"items", {{{"text", "One."}}, {{"text", "Two words."}, {"voice", "F1"}}}},
                         {"response_format", "flac"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  ASSERT_EQ(body["items"].size(), 2u);
  for (const auto &item : body["items"]) {
    EXPECT_EQ(item["format"], "flac");
    EXPECT_EQ(item["sample_rate"], 44100);
    // Each item holds a complete audio file as base64, so it is decoded twice: first to bytes,
    // then to sound.
    const auto decoded = tessra::base64_decode(item["audio_base64"].get<std::string>());
    ASSERT_TRUE(decoded) << decoded.error();
    const auto audio = decode_audio(std::string(decoded->begin(), decoded->end()));
    ASSERT_TRUE(audio.ok);
    EXPECT_EQ(audio.channels, 1);
    // Unlike the X-Audio-Duration header, this number is not rounded to milliseconds, so it must
    // equal frames divided by rate.
    EXPECT_DOUBLE_EQ(item["duration_s"].get<double>(), static_cast<double>(audio.frames) / 44100.0);
  }
}

TEST_F(HttpApi, BatchMergesItemsWithTheDefaults) {
  // An unknown voice shows which voice an item was given.
  expect_envelope(
      post("/v1/tts/batch", {{"items", {{{"text", "One."}}}}, {"defaults", {{"voice", "nobody"}}}}),
      400, "unknown_voice", "items[0]: unknown voice 'nobody'");
  // The item names its own valid voice, so the unknown one in the defaults is never used and
  // causes no error.
  const auto own_voice_wins =
      post("/v1/tts/batch",
           {{"items", {{{"text", "One."}, {"voice", "F1"}}}}, {"defaults", {{"voice", "nobody"}}}});
  ASSERT_TRUE(own_voice_wins);
  EXPECT_EQ(own_voice_wins->status, 200) << own_voice_wins->body;
  // An empty item voice falls back to the defaults, an empty defaults voice to M1.
  expect_envelope(post("/v1/tts/batch", {{"items", {{{"text", "One."}, {"voice", ""}}}},
                                         {"defaults", {{"voice", "ghost"}}}}),
                  400, "unknown_voice", "items[0]: unknown voice 'ghost'");
  // With both voices empty the request still succeeds, so neither empty string is looked up as a
  // name.
  const auto m1 = post("/v1/tts/batch", {{"items", {{{"text", "One."}, {"voice", ""}}}},
                                         {"defaults", {{"voice", ""}}}});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->status, 200);
  // The defaults' language applies unless the item gives its own; an empty item lang falls back.
  expect_envelope(
      post("/v1/tts/batch", {{"items", {{{"text", "One."}}, {{"text", "Two."}, {"lang", ""}}}},
                             {"defaults", {{"lang", "qq"}}}}),
      400, "unsupported_lang", "items[0].lang: unsupported lang 'qq'");
  // As with voices, a bad default language does no harm when the item has its own.
  const auto item_lang_wins =
      post("/v1/tts/batch",
           {{"items", {{{"text", "One."}, {"lang", "en"}}}}, {"defaults", {{"lang", "qq"}}}});
  ASSERT_TRUE(item_lang_wins);
  EXPECT_EQ(item_lang_wins->status, 200) << item_lang_wins->body;
  // Settings merge the same way: the defaults' bad chunk length reaches the engine.
  expect_envelope(post("/v1/tts/batch",
                       {{"items", {{{"text", "One."}}}}, {"defaults", {{"max_chunk_length", 3}}}}),
                  500, "synthesis_failed",
                  "items[0]: synthesis failed: max_len must be at least 10, got 3. Very small "
                  "chunks may produce poor quality speech.",
                  "server_error");
}

TEST_F(HttpApi, TheFirstFailingBatchItemEndsTheRequest) {
  // The first two items are valid, yet the reply is a plain error with no partial results. The
  // index counts from zero, so the third item is items[2].
  expect_envelope(
      post("/v1/tts/batch",
           {{"items",
             {{{"text", "One."}}, {{"text", "Two."}}, {{"text", "Three."}, {"voice", "x"}}}}}),
      400, "unknown_voice", "items[2]: unknown voice 'x'");
  // A language error points at the field, items[1].lang, while voice and synthesis errors name the
  // item alone.
  expect_envelope(
      post("/v1/tts/batch", {{"items", {{{"text", "One."}}, {{"text", "Two."}, {"lang", "zz"}}}}}),
      400, "unsupported_lang", "items[1].lang: unsupported lang 'zz'");
  expect_envelope(post("/v1/tts/batch", {{"items", {{{"text", "  "}}}}}), 500, "synthesis_failed",
                  "items[0]: synthesis failed: Text cannot be empty", "server_error");
  // The format belongs to the whole request, so its message has no item prefix.
  expect_envelope(
      post("/v1/tts/batch", {{"items", {{{"text", "One."}}}}, {"response_format", "aac"}}), 400,
      "unsupported_response_format", "unsupported response_format 'aac'");
}

TEST_F(HttpApi, StylesListBuiltinsFirstThenImportedOnesByName) {
  // Imported in reverse order, so that a list in order of import would fail the check below.
  for (const char *name : {"zeta", "alpha"}) {
    json body = test_support::builtin_style_json("F2");
    body["name"] = name;
    ASSERT_EQ(post("/v1/styles/import", body)->status, 200);
  }
  const auto res = cli_.Get("/v1/styles");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json styles = json::parse(res->body)["styles"];
  std::vector<std::string> names;
  for (const auto &s : styles)
    names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4",
                                             "M5", "alpha", "zeta"}));
  EXPECT_EQ(styles[0], (json{{"name", "F1"}, {"kind", "builtin"}, {"path", nullptr}}));
  // Index 10 is the first entry after the ten built-in voices. Custom voices give the path of
  // their file, where built-in ones give null.
  EXPECT_EQ(styles[10], (json{{"name", "alpha"},
                              {"kind", "custom"},
                              {"path", (server_.styles_dir() / "alpha.json").string()}}));
  // Ten built-in voices plus the two imports, counted without a restart.
  EXPECT_EQ(json::parse(cli_.Get("/v1/health")->body)["voices_loaded"], 12);
}

TEST_F(HttpApi, JsonImportStoresOnlyTheStyleMembersAndTheVoiceIsUsableAtOnce) {
  json body = test_support::builtin_style_json("M3");
  // The name and the extra member travel in the same object as the style, so the server has to
  // separate them before it stores the file.
  body["name"] = "my-voice";
  body["extra"] = "dropped";
  const auto res = post("/v1/styles/import", body);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const fs::path stored = server_.styles_dir() / "my-voice.json";
  EXPECT_EQ(json::parse(res->body), (json{{"name", "my-voice"}, {"stored_at", stored.string()}}));
  std::ifstream in(stored);
  // ordered_json keeps the members in file order. Plain json would sort them, putting style_dp
  // before style_ttl, and the order on disk could not be checked.
  const auto on_disk = nlohmann::ordered_json::parse(in);
  std::vector<std::string> keys;
  for (const auto &[key, value] : on_disk.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"style_ttl", "style_dp"}));
  // The server has not been restarted since the import, so the voice must have been registered by
  // the import itself. The OpenAI route below finds it by the same name.
  expect_audio(post("/v1/tts", {{"text", "Hello"}, {"voice", "my-voice"}}), "audio/wav");
  expect_audio(
      post("/v1/audio/speech", {{"model", "sorrely-3"}, {"input", "Hi"}, {"voice", "my-voice"}}),
      "audio/wav");
}

TEST_F(HttpApi, JsonImportConflictsAndOverwrite) {
  json body = test_support::builtin_style_json("M3");
  body["name"] = "my-voice";
  ASSERT_EQ(post("/v1/styles/import", body)->status, 200);
  // The name is now taken and no overwrite was asked for, so the same body that just succeeded is
  // a conflict.
  expect_envelope(post("/v1/styles/import", body), 409, "style_name_conflict",
                  "Style 'my-voice' already exists");
  const auto replaced = cli_.Post("/v1/styles/import?overwrite=true", body.dump(), kJson);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 200) << replaced->body;
  // Overwrite does not reach built-in voices. The code is the same as for a taken name, but the
  // status is 400 and not 409, since no flag can make this request succeed.
  body["name"] = "M1";
  expect_envelope(cli_.Post("/v1/styles/import?overwrite=true", body.dump(), kJson), 400,
                  "style_name_conflict", "Name 'M1' is a built-in voice and cannot be overwritten");
  // Names are compared with regard to case, so "m1" does not clash with the built-in "M1" and
  // needs no overwrite flag.
  body["name"] = "m1";
  EXPECT_EQ(post("/v1/styles/import", body)->status, 200);
  // The flag must read as a boolean; "maybe" does not, and the reply is a 422 validation error,
  // not an import error.
  const auto bad_flag = cli_.Post("/v1/styles/import?overwrite=maybe", body.dump(), kJson);
  ASSERT_TRUE(bad_flag);
  EXPECT_EQ(bad_flag->status, 422);
}

TEST_F(HttpApi, JsonImportRefusesBadBodiesWithTheirCodes) {
  const json style = test_support::builtin_style_json("F1");
  // The rows follow the order of the checks: valid JSON, an object, a name that is present and not
  // empty, a name of allowed characters, and last the style data. {"name":"my voice"} shows it,
  // since it has no style data either but is refused for its name. An empty name counts as
  // missing.
  const struct {
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {"{not json", "invalid_json", "invalid JSON body"},
      {"", "invalid_json", "invalid JSON body"},
      {"[1,2]", "invalid_body", "JSON body must be an object"},
      {R"({"style_ttl":{}})", "missing_name", "missing 'name' in JSON body"},
      {R"({"name":""})", "missing_name", "missing 'name' in JSON body"},
      {R"({"name":"my voice"})", "invalid_style_name",
       "Invalid style name 'my voice': must match [A-Za-z0-9_-]{1,64}"},
      {R"({"name":"../../etc/x"})", "invalid_style_name",
       "Invalid style name '../../etc/x': must match [A-Za-z0-9_-]{1,64}"},
      {R"({"name":"a.b"})", "invalid_style_name",
       "Invalid style name 'a.b': must match [A-Za-z0-9_-]{1,64}"},
      {R"({"name":"ok","style_ttl":{"dims":[1],"data":[0]}})", "invalid_style_payload",
       "voice style JSON is missing required keys/fields"},
      {R"({"name":"ok","style_ttl":[],"style_dp":[]})", "invalid_style_payload",
       "voice style JSON is missing required keys/fields"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    expect_envelope(cli_.Post("/v1/styles/import", c.body, kJson), 400, c.code, c.message);
  }
  // The last two rows have the valid name "ok" and fail on their style data, so a file of that
  // name would mean it was stored before being checked.
  EXPECT_FALSE(fs::exists(server_.styles_dir() / "ok.json"));
}

TEST_F(HttpApi, MultipartImportNamesTheStyleByPartThenFileStemThenDefault) {
  const std::string style = test_support::builtin_style_json("F4").dump();
  // The fields of a form entry are part name, content, file name and content type. The name column
  // is the expected style name. Directories and the last extension are dropped, so
  // "dir/sub/warm.v2.json" gives "warm.v2". An empty name part counts as absent, so the file stem
  // is used, and with no file name either the result is "imported".
  const struct {
    httplib::MultipartFormDataItems form;
    std::string name;
  } cases[] = {
      {{{"file", style, "calm.json", "application/json"}}, "calm"},
      {{{"file", style, "dir/sub/warm.v2.json", "application/json"}}, "warm.v2"}, // refused below
      {{{"file", style, "bright.json", "application/json"}, {"name", "chosen", "", ""}}, "chosen"},
      {{{"file", style, "dull.json", "application/json"}, {"name", "", "", ""}}, "dull"},
      {{{"file", style, "", "application/json"}}, "imported"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = cli_.Post("/v1/styles/import", c.form);
    ASSERT_TRUE(res);
    // The stem rule leaves a dot in this name, and the allowed characters do not include one. The
    // refusal quotes the name, which shows how it was derived.
    if (c.name == "warm.v2") {
      expect_envelope(res, 400, "invalid_style_name",
                      "Invalid style name 'warm.v2': must match [A-Za-z0-9_-]{1,64}");
      continue;
    }
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["name"], c.name);
    // The reply could name a style that was never written, so the file is checked as well.
    EXPECT_TRUE(fs::exists(server_.styles_dir() / (c.name + ".json")));
  }
}

TEST_F(HttpApi, MultipartImportRefusesMissingFilesAndBadJson) {
  expect_envelope(
      cli_.Post("/v1/styles/import", httplib::MultipartFormDataItems{{"name", "x", "", ""}}), 400,
      "missing_file", "missing 'file' part");
  // The name "oops" is valid and a file part is present, so the content is the sole thing wrong
  // with this upload.
  const auto bad = cli_.Post(
      "/v1/styles/import", httplib::MultipartFormDataItems{{"file", "{oops", "oops.json", kJson}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  const json error = json::parse(bad->body)["error"];
  EXPECT_EQ(error["code"], "invalid_json");
  // Just the start is compared, because the rest is the parser's own wording.
  EXPECT_EQ(error["message"].get<std::string>().rfind("invalid JSON in uploaded file: ", 0), 0u)
      << error["message"];
  // The fixed start is 31 characters long, with its trailing space, so a longer message must hold
  // some text from the parser.
  EXPECT_GT(error["message"].get<std::string>().size(), 31u); // the parser says what is wrong
  // An array is valid JSON, so it passes the parser and fails as style data. Sent as a plain JSON
  // body, an array gets invalid_body instead.
  expect_envelope(cli_.Post("/v1/styles/import",
                            httplib::MultipartFormDataItems{{"file", "[1]", "list.json", kJson}}),
                  400, "invalid_style_payload", "voice style JSON is missing required keys/fields");
}

class StartupScan : public ::testing::Test {};

TEST_F(StartupScan, OffersValidStyleFilesAndSkipsBrokenOnes) {
  tessra::test::TempDir dir;
  fs::create_directories(dir.path());
  // The unnamed stream is closed at the end of the statement, so the file is complete before
  // startup() scans the directory. The next line writes an object that breaks off after its first
  // key.
  std::ofstream(dir.path() / "handmade.json") << test_support::builtin_style_json("M2").dump();
  std::ofstream(dir.path() / "broken.json") << "{\"style_ttl\":";
  auto state = std::make_shared<ServerState>("sorrely-3", test_support::small_model(), dir.path());
  AppOptions options;
  // Copies the shared pointer, so the test can still look at the state after options has been
  // moved into the app.
  options.state = state;
  auto app = create_app(std::move(options));
  app->startup();
  EXPECT_TRUE(state->is_ready);
  // The key is the file name without its extension. The broken file is left out of the map, and it
  // does not keep the server from becoming ready.
  EXPECT_EQ(state->custom_styles.snapshot(),
            (StyleMap{{"handmade", dir.path() / "handmade.json"}}));
  app->shutdown();
  // Shutdown clears the flag that startup set, so readiness follows the app's running time and not
  // just the presence of an engine.
  EXPECT_FALSE(state->is_ready);
}

} // namespace
} // namespace sorrely::server
