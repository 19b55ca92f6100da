// The OpenAI-compatible profile on a real server: its listings, its POST /v1/audio/speech in
// every format, whole and streamed, and the default server that stays as it was without it.
// The API key, which is not tied to the profile, is tested here too.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/openai/voice_map.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Answer;
using test_support::HarnessOptions;
using test_support::post;
using test_support::ServerHarness;

// Runs the OpenAI profile on live servers and compares the HTTP answers with expected statuses,
// headers, error bodies and leading bytes. The Profile fixture gives its tests a server with the
// profile on, and its speech() and get() turn one request into an Answer. Tests outside the
// fixture build their own servers because they need other options: none, a voice map file or an
// API key. Faulty voice maps go to an app's startup() directly, so that the exception can be
// caught. The fixture's fixed seed is what lets separate syntheses be compared byte for byte.
constexpr std::uint64_t kSeed = 7;
// Two sentences, used by the streaming test, which expects at least two pieces from each stream.
const std::string kText = "The first sentence is here. A second one follows it.";

// Changes only the profile switch; the voice map test adds its file to the same base.
HarnessOptions profile_options() {
  HarnessOptions o;
  o.openai_compat = true;
  return o;
}

// Builds the whole error document so that expect_error can compare it as one value: an extra
// member or another type in the server's answer fails the comparison.
json error_of(const std::string &code, const std::string &message) {
  return {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", code}}}};
}

// Parses with exceptions off, so a body that is not JSON becomes a discarded value, which equals
// nothing, and fails the last check with the body printed instead of throwing.
void expect_error(const Answer &a, int status, const std::string &code,
                  const std::string &message) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(a.body, nullptr, false), error_of(code, message)) << a.body;
}

// googletest constructs the fixture anew for each test, so each one talks to its own server.
class Profile : public ::testing::Test {
protected:
  Profile() {
    // server_ is already constructed here, since members are initialised before the constructor
    // body runs. Without the fixed seed, the tests that compare two answers byte for byte would
    // have no ground to expect equality.
    server_.state().adjust_synthesis = [](SynthesisOptions &options) { options.seed = kSeed; };
  }
  // Members of extra win over the defaults: {"voice": "nova"} replaces alloy, while {"speed": 1.5}
  // is added. A null member is sent as JSON null, not left out.
  Answer speech(const json &extra = json::object()) {
    json body = {{"model", "tts-1"}, {"voice", "alloy"}, {"input", kText}};
    body.update(extra);
    return post(server_.port(), "/v1/audio/speech", body);
  }
  // When the request gets no response, the Answer keeps its initial values instead of an empty
  // result being read.
  Answer get(const std::string &path) {
    auto res = server_.client().Get(path);
    Answer a;
    if (res) {
      a.status = res->status;
      a.headers = res->headers;
      a.body = res->body;
    }
    return a;
  }
  ServerHarness server_{profile_options()};
};

// What an OpenAI client sends with its defaults, and the profile's listings, on a server started
// without the profile: the answers it gave before the profile existed.
TEST(DefaultServer, RefusesWhatOpenAiClientsSendByDefaultExactlyAsBefore) {
  ServerHarness server;
  const json defaults = {
      {"model", "tts-1"}, {"voice", "alloy"}, {"response_format", "mp3"}, {"input", "Hello"}};
  expect_error(post(server.port(), "/v1/audio/speech", defaults), 400, "unknown_model",
               "unknown model 'tts-1'; valid: sorrely, sorrely-2, sorrely-3");
  // Each step repairs only the member just refused, which shows the order of the checks: model,
  // then response_format, then voice. The voice is wrong from the first request on but is named
  // last.
  json served = defaults;
  served["model"] = "sorrely-3";
  expect_error(post(server.port(), "/v1/audio/speech", served), 400, "unsupported_response_format",
               "unsupported response_format 'mp3'; set response_format to one of: wav, flac, ogg");
  served["response_format"] = "wav";
  expect_error(post(server.port(), "/v1/audio/speech", served), 400, "unknown_voice",
               "unknown voice 'alloy'");
  // No response_format is WAV, as before; an empty Bearer is no matter without a key.
  const Answer wav = post(server.port(), "/v1/audio/speech",
                          {{"model", "sorrely-3"}, {"voice", "M1"}, {"input", "Hello"}}, nullptr,
                          {{"Authorization", "Bearer "}});
  EXPECT_EQ(wav.status, 200);
  EXPECT_EQ(wav.header("Content-Type"), "audio/wav");
  // Answers of the profile carry a value here, such as "1.05" in the format test; the default
  // server's must read as empty.
  EXPECT_EQ(wav.header("X-Speed-Applied"), "");
  auto cli = server.client();
  // The profile's listing routes must answer with the plain not-found body, not with the error
  // object that expect_error compares.
  for (const char *path : {"/v1/models", "/v1/audio/models", "/v1/audio/voices", "/v1/voices"}) {
    const auto res = cli.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, R"({"detail":"Not Found"})");
  }
  // The API description has to follow the options too: without the profile it names neither the
  // model listing nor the MP3 media type.
  const std::string doc = cli.Get("/openapi.json")->body;
  EXPECT_EQ(doc.find("/v1/models"), std::string::npos);
  EXPECT_EQ(doc.find("audio/mpeg"), std::string::npos);
}

// The served model's own name comes first, then the OpenAI names it answers to, and the order is
// part of the check. All entries share one created time, the moment the served model was loaded.
TEST_F(Profile, ModelListingsNameTheServedModelAndOpenAisNames) {
  const Answer models = get("/v1/models");
  EXPECT_EQ(models.status, 200);
  const json list = json::parse(models.body);
  EXPECT_EQ(list["object"], "list");
  std::vector<std::string> ids;
  for (const auto &m : list["data"]) {
    ids.push_back(m["id"]);
    EXPECT_EQ(m["object"], "model");
    EXPECT_EQ(m["owned_by"], "sorrely");
    EXPECT_EQ(m["created"], server_.state().loaded_at);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sorrely-3", "tts-1", "tts-1-hd", "gpt-4o-mini-tts"}));
  // The loop above would also pass if both times were zero, so the load time itself needs a lower
  // bound.
  EXPECT_GT(server_.state().loaded_at, 1700000000);
  // Compared as raw text: this shorter listing must be compact, in the same order, and hold
  // nothing but the id of each model.
  EXPECT_EQ(get("/v1/audio/models").body,
            R"({"models":[{"id":"sorrely-3"},{"id":"tts-1"},{"id":"tts-1-hd"},)"
            R"({"id":"gpt-4o-mini-tts"}]})");
}

TEST_F(Profile, VoiceListingHoldsVoicesStylesAndAliasesUpToTheLimit) {
  // An imported style joins the listing between the built-in voices and the aliases.
  auto cli = server_.client();
  // Borrows the data of a built-in style under a new name, so that it is listed as an added voice.
  json style = test_support::builtin_style_json("F2");
  style["name"] = "calm";
  ASSERT_EQ(cli.Post("/v1/styles/import", style.dump(), "application/json")->status, 200);
  for (const char *path : {"/v1/audio/voices", "/v1/voices"}) {
    SCOPED_TRACE(path);
    const json all = json::parse(get(path).body);
    // 10 built-in voices, 1 imported style and 11 aliases make 22 entries, at indexes 0 to 9, 10,
    // and 11 to 21. This is an ASSERT because the lines below index up to 21.
    ASSERT_EQ(all["voices"].size(), 10u + 1u + 11u);
    EXPECT_EQ(all["voices"][0], (json{{"id", "F1"}, {"name", "F1"}}));
    EXPECT_EQ(all["voices"][10], (json{{"id", "calm"}, {"name", "calm"}}));
    // An alias keeps its plain name as the id, and only the display name shows the voice behind
    // it.
    EXPECT_EQ(all["voices"][11], (json{{"id", "alloy"}, {"name", "alloy (F1)"}}));
    EXPECT_EQ(all["voices"][21], (json{{"id", "verse"}, {"name", "verse (M1)"}}));
    const std::string p = path;
    // A limit above the 22 entries returns them all and is not an error.
    EXPECT_EQ(json::parse(get(p + "?limit=100").body), all);
    EXPECT_EQ(json::parse(get(p + "?limit=2").body)["voices"].size(), 2u);
    // Leading zeros are allowed and the number stays decimal: 0012 is 12, not the octal 10.
    EXPECT_EQ(json::parse(get(p + "?limit=0012").body)["voices"].size(), 12u);
    // Covers values on both sides of the range, one too long for a 64-bit integer, and text that
    // is not purely digits. %2B5 decodes to "+5", and 5%00 to a 5 followed by a zero byte, which a
    // parser stopping at that byte would take for 5.
    for (const char *bad :
         {"-1", "0", "1001", "99999999999999999999999", "abc", "", "1e2", "%2B5", "5%00"}) {
      const Answer a = get(p + "?limit=" + bad);
      EXPECT_EQ(a.status, 400) << bad;
      EXPECT_EQ(json::parse(a.body)["error"]["code"], "invalid_limit") << bad;
    }
  }
}

// Every format of the profile, whole: its media type, its rate, and bytes of that format.
TEST_F(Profile, EveryFormatAnswersWithItsMediaTypeAndRate) {
  struct Case {
    // Without a value the member is left out of the request, which the profile answers with MP3.
    std::optional<std::string> format;
    const char *media_type;
    const char *rate;
    std::string magic; // the first bytes
  };
  // The pcm case must stay before the wav case, which reads the length it measured. " Opus" has a
  // space and a capital to show that the format name is trimmed and matched without regard to
  // case.
  const Case cases[] = {
      {std::nullopt, "audio/mpeg", "44100", "\xFF\xFB"},
      {"mp3", "audio/mpeg", "44100", "\xFF\xFB"},
      {" Opus", "audio/opus", "48000", "OggS"},
      {"pcm", "audio/pcm", "24000", ""},
      {"wav", "audio/wav", "44100", "RIFF"},
      {"flac", "audio/flac", "44100", "fLaC"},
      {"ogg", "audio/ogg", "44100", "OggS"},
  };
  // Set by the pcm case and read by the wav case; with the two swapped, the wav length would be
  // compared with 0.
  double pcm_seconds = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format.value_or("(none)"));
    const Answer a = c.format ? speech({{"response_format", *c.format}}) : speech();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), c.media_type);
    EXPECT_EQ(a.header("X-Sample-Rate"), c.rate);
    // No speed is sent, so this is the default, reported in the header for each format.
    EXPECT_EQ(a.header("X-Speed-Applied"), "1.05");
    // The pcm case has an empty magic, and substr(0, 0) equals it, so for raw samples this line
    // proves nothing; their length is checked below instead.
    EXPECT_EQ(a.body.substr(0, c.magic.size()), c.magic);
    // Two bytes a sample and 24000 samples a second: a body of 48000 bytes is 1 second.
    if (std::string(c.media_type) == "audio/pcm")
      pcm_seconds = static_cast<double>(a.body.size()) / 2 / 24000;
    if (std::string(c.media_type) == "audio/wav") {
      const auto wav = test_support::decode_audio(a.body);
      // The 24 kHz PCM holds the same length of audio.
      EXPECT_NEAR(pcm_seconds, static_cast<double>(wav.frames) / 44100, 0.001);
      // The header holds seconds with three decimals: 66150 frames at 44100 a second give "1.500".
      EXPECT_EQ(a.header("X-Audio-Duration"), fmt::format("{:.3f}", wav.frames / 44100.0));
    }
  }
}

// Two ranges are at work. 0.25 and 4 are accepted but brought to the nearest speed the engine
// takes, 0.7 and 2, and the header names the result. 0.2 and 4.5 lie outside what a request may
// ask for and answer 422, as does text. Null counts as no speed and gives the default 1.05.
TEST_F(Profile, OpenAiSpeedIsBroughtIntoTheEnginesRangeAndNamed) {
  struct Case {
    // Held as json so that the table can mix numbers, null and a string.
    json speed;
    int status;
    // As the header prints it, without trailing zeros: 1.0 becomes "1". It is empty where the
    // request is refused.
    const char *applied;
  };
  const Case cases[] = {
      {0.25, 200, "0.7"},     {1.0, 200, "1"}, {1.5, 200, "1.5"}, {4, 200, "2"},
      {nullptr, 200, "1.05"}, {0.2, 422, ""},  {4.5, 422, ""},    {"fast", 422, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.speed.dump());
    const Answer a = speech({{"speed", c.speed}, {"response_format", "pcm"}});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header("X-Speed-Applied"), c.applied);
  }
}

TEST_F(Profile, ModelsVoicesAndMembersAreCheckedAsTheProfileSays) {
  // An alias speaks with its voice; instructions and unknown members are accepted.
  const Answer alias = speech({{"response_format", "wav"}});
  const Answer voice = speech({{"response_format", "wav"},
                               {"voice", "F1"},
                               {"instructions", "Speak like a pirate."},
                               {"temperature", 3}});
  ASSERT_EQ(alias.status, 200);
  // alloy stands for F1, so with the same text and seed the bytes must match, which also shows
  // that instructions and temperature leave the audio alone. EXPECT_TRUE keeps a failure from
  // printing two WAV files.
  EXPECT_TRUE(alias.body == voice.body);
  for (const char *model : {"tts-1-hd", "gpt-4o-mini-tts", "sorrely-3"})
    EXPECT_EQ(speech({{"model", model}}).status, 200) << model;
  // A model the server knows but has not loaded gets its own code and the way to switch, unlike
  // the unknown name in the next check.
  expect_error(speech({{"model", "sorrely-2"}}), 400, "model_not_loaded",
               "this server serves 'sorrely-3'; request asked for 'sorrely-2'. Restart with "
               "--model sorrely-2 to switch.");
  expect_error(speech({{"model", "whisper-1"}}), 400, "unknown_model",
               "unknown model 'whisper-1'; valid: sorrely, sorrely-2, sorrely-3, tts-1, "
               "tts-1-hd, gpt-4o-mini-tts");
  // Voice names are matched with their case, unlike format names, where " Opus" passes.
  expect_error(speech({{"voice", "Alloy"}}), 400, "unknown_voice", "unknown voice 'Alloy'");
  // The list of valid formats grows with the profile; the default server's stops at wav, flac and
  // ogg.
  expect_error(speech({{"response_format", "aac"}}), 400, "unsupported_response_format",
               "unsupported response_format 'aac'; set response_format to one of: wav, flac, "
               "ogg, mp3, opus, pcm");
  // flac is a valid format by itself and is refused only in this pairing, so the list in this
  // message leaves it out.
  expect_error(speech({{"response_format", "flac"}, {"stream_format", "sse"}}), 400,
               "unsupported_response_format",
               "unsupported response_format 'flac' with stream_format 'sse'; set "
               "response_format to one of: wav, ogg, mp3, opus, pcm");
  expect_error(speech({{"stream_format", "chunks"}}), 400, "unsupported_stream_format",
               "unsupported stream_format 'chunks'; set stream_format to one of: audio, sse");
  // The text of instructions has no effect, but its type is still checked, and the wrong one is a
  // schema error with 422 rather than 400.
  EXPECT_EQ(speech({{"instructions", 5}}).status, 422);
}

// The engine's refusals of the caller's text answer 400 in the profile (the native routes keep
// their 500), whole and streamed, since OpenAI's clients repeat a request answered 5xx.
TEST_F(Profile, RefusalsOfTheTextAnswer400WithAStableCode) {
  struct Case {
    json extra;
    const char *code;
  };
  // The first text is nothing but white space, which counts as empty; the second holds characters
  // the engine does not support.
  const Case cases[] = {
      {{{"input", " \n\t"}}, "empty_text"},
      {{{"input", "Price: 5\xE2\x82\xAC and \xD0\x96."}}, "unsupported_characters"},
  };
  for (const Case &c : cases) {
    // Null asks for the whole file. The streamed forms must find the refusal before their first
    // byte goes out, since a status of 200 could no longer be taken back.
    for (const json &stream : {json(nullptr), json("audio"), json("sse")}) {
      SCOPED_TRACE(c.extra.dump() + " " + stream.dump());
      json extra = c.extra;
      extra["stream_format"] = stream;
      const Answer a = speech(extra);
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(json::parse(a.body)["error"]["code"], c.code);
    }
    // The native route takes the same text under another member name.
    json native = {{"text", c.extra["input"]}};
    EXPECT_EQ(post(server_.port(), "/v1/tts", native).status, 500);
  }
}

// Streamed forms of every format that can be sent piece by piece: the stream's bytes are the
// format's, and a streamed PCM answer holds the same samples as the whole one.
TEST_F(Profile, StreamsCarryEveryStreamableFormat) {
  struct Case {
    const char *format;
    const char *media_type;
    std::string magic;
  };
  const Case cases[] = {
      {"mp3", "audio/mpeg", "\xFF\xFB"}, {"opus", "audio/opus", "OggS"}, {"pcm", "audio/pcm", ""},
      {"wav", "audio/wav", "RIFF"},      {"ogg", "audio/ogg", "OggS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    // Counts the calls of the callback that receives the body piece by piece.
    std::size_t pieces = 0;
    json body = {{"model", "tts-1"},
                 {"voice", "nova"},
                 {"input", kText},
                 {"response_format", c.format},
                 {"stream_format", "audio"}};
    const Answer streamed =
        post(server_.port(), "/v1/audio/speech", body, [&](const std::string &) { ++pieces; });
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.header("Content-Type"), c.media_type);
    EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
    // The headers leave before the synthesis is complete, so a streamed answer does not state its
    // duration.
    EXPECT_EQ(streamed.header("X-Audio-Duration"), "");
    EXPECT_EQ(streamed.body.substr(0, c.magic.size()), c.magic);
    // A single piece would mean the audio had been gathered first and then sent at once.
    EXPECT_GE(pieces, 2u);
    // Only the stream form changes, so both answers carry the same text, voice and format and can
    // be compared.
    body["stream_format"] = "sse";
    const Answer sse = post(server_.port(), "/v1/audio/speech", body);
    ASSERT_EQ(sse.status, 200) << sse.body;
    EXPECT_EQ(sse.header("Content-Type"), "text/event-stream");
    const auto events = test_support::sse_events(sse.body);
    // At least one event with audio and the closing one; the checks on back() need a list that is
    // not empty.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back()["type"], "speech.audio.done");
    EXPECT_EQ(events.back()["format"], c.format);
    // An event stream names the rate in its last event, and it must agree with the header of the
    // plain stream.
    EXPECT_EQ(events.back()["sample_rate"], std::stoi(streamed.header("X-Sample-Rate")));
    const std::string joined = test_support::delta_bytes(events);
    EXPECT_EQ(joined.substr(0, c.magic.size()), c.magic);
    // Raw samples have no container around them, so the plain stream, the joined events and the
    // whole answer must be equal byte for byte. The other formats are compared by their first
    // bytes only.
    if (std::string(c.format) == "pcm") {
      EXPECT_TRUE(joined == streamed.body);
      EXPECT_TRUE(speech({{"voice", "nova"}, {"response_format", "pcm"}}).body == streamed.body);
      // Two bytes a sample: a body of 48000 bytes is reported as 24000 samples.
      EXPECT_EQ(events.back()["samples"], streamed.body.size() / 2);
    }
  }
  // flac is only whole: stream_format "audio" answers the file.
  const Answer flac = speech({{"response_format", "flac"}, {"stream_format", "audio"}});
  EXPECT_EQ(flac.status, 200);
  EXPECT_EQ(flac.header("Transfer-Encoding"), "");
  EXPECT_EQ(flac.body.substr(0, 4), "fLaC");
}

// A good map is tried through a running server; each faulty one must make startup() throw a
// VoiceMapError that names the file and the fault, and leave the state not ready.
TEST(ProfileVoiceMap, AFileReplacesTheTableAndItsFaultsStopTheStart) {
  // Declared first so that it outlives the server and the apps that are given paths inside it.
  const tessra::test::TempDir dir("voice-map");
  // The unnamed stream is destroyed at the end of its statement, so the file is written and closed
  // before its path is returned. Binary mode keeps the size exact for the limit tested below.
  const auto write = [&](const std::string &name, const std::string &text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  HarnessOptions options = profile_options();
  options.voice_map = write("good.json", R"({"narrator": "M2"})");
  {
    ServerHarness server(options);
    const json body = {{"model", "tts-1"}, {"voice", "narrator"}, {"input", "Hi there."}};
    EXPECT_EQ(post(server.port(), "/v1/audio/speech", body).status, 200);
    json alloy = body;
    alloy["voice"] = "alloy";
    // The file takes the place of the built-in aliases and does not add to them, so alloy is no
    // longer known.
    EXPECT_EQ(json::parse(post(server.port(), "/v1/audio/speech", alloy).body)["error"]["code"],
              "unknown_voice");
  }
  struct Case {
    std::string text;
    std::string fault;
  };
  // 100000 bytes exceed the limit of 65536, so the size is the fault named. The 10000 bytes of the
  // third case fit and are valid JSON nested 5000 deep, which must end in an ordinary message
  // about the kind of value. The last map is well formed but points to a voice that does not
  // exist.
  const Case cases[] = {
      {"alloy = F1", "not JSON"},
      {std::string(100000, '['), "larger than 65536 bytes"},
      {std::string(5000, '[') + std::string(5000, ']'), "must be a JSON object"},
      {R"({"alloy": "F9"})", "alloy' maps to 'F9', which is not a voice"},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path file = write("bad" + std::to_string(i++) + ".json", c.text);
    // Built without the harness so that the test itself calls startup(). The test keeps its own
    // shared pointer, because the options are moved into the app and is_ready is read afterwards.
    auto state = std::make_shared<ServerState>("sorrely-3", test_support::small_model(),
                                               dir.path() / "styles");
    AppOptions app_options;
    app_options.state = state;
    app_options.openai_compat = true;
    app_options.voice_map = file;
    const auto app = create_app(std::move(app_options));
    try {
      app->startup();
      // Reached only when startup() returns normally. It records a failure without throwing, so
      // the catch below does not hide it.
      ADD_FAILURE() << "started";
    } catch (const openai::VoiceMapError &e) {
      const std::string what = e.what();
      // rfind from position 0 finds the prefix only at the very start, so the message must open
      // with the path of this case's file.
      EXPECT_EQ(what.rfind("voice map '" + file.string() + "': ", 0), 0u) << what;
      EXPECT_NE(what.find(c.fault), std::string::npos) << what;
    }
    EXPECT_FALSE(state->is_ready);
  }
}

// With a key, the synthesis and import routes need it; health, the documentation and the
// listings stay open. The key is not tied to the profile.
TEST(ApiKey, SynthesisAndImportNeedTheKeyTheRestStaysOpen) {
  // Runs the same checks with the profile off and on, to show that the key works without it.
  for (const bool profile : {false, true}) {
    SCOPED_TRACE(profile ? "profile" : "native");
    HarnessOptions options;
    options.openai_compat = profile;
    options.api_key.emplace("k3y-of-this-server", "--api-key");
    // Needed by the checks below that send an Origin; they expect it back in the answer's header.
    options.cors_origins = {"http://localhost:3000"};
    ServerHarness server(options);
    const json speech = {{"model", "sorrely-3"}, {"input", "Hi."}, {"response_format", "wav"}};
    struct Case {
      const char *path;
      json body;
    };
    // Each body is valid, so the 401 answers can come only from the key, and the same body answers
    // 200 once the key is right.
    const Case posts[] = {
        {"/v1/tts", {{"text", "Hi."}}},
        {"/v1/tts/stream", {{"text", "Hi."}}},
        {"/v1/tts/batch", {{"items", {{{"text", "Hi."}}}}}},
        {"/v1/audio/speech", speech},
        {"/v1/styles/import?overwrite=true",
         [] {
           // The name is the same in each import, and two of the requests below succeed with it,
           // hence overwrite=true in the path.
           json style = test_support::builtin_style_json("F1");
           style["name"] = "x";
           return style;
         }()},
    };
    for (const Case &c : posts) {
      SCOPED_TRACE(c.path);
      // No Authorization header at all is reported as missing; one that is present but wrong, even
      // with an empty token, is reported as invalid.
      const Answer none = post(server.port(), c.path, c.body);
      EXPECT_EQ(none.status, 401);
      EXPECT_EQ(none.header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(json::parse(none.body)["error"]["code"], "missing_api_key");
      // An empty token, the key one character short, the key one character long, another scheme,
      // and the key without a scheme. The second and third would pass a comparison that stopped at
      // the shorter length.
      for (const char *wrong : {"Bearer ", "Bearer k3y-of-this-serve", "Bearer k3y-of-this-server!",
                                "Basic k3y-of-this-server", "k3y-of-this-server"}) {
        const Answer a = post(server.port(), c.path, c.body, nullptr, {{"Authorization", wrong}});
        EXPECT_EQ(a.status, 401) << wrong;
        EXPECT_EQ(json::parse(a.body)["error"]["code"], "invalid_api_key") << wrong;
      }
      // A page of an allowed origin can read the refusal.
      const Answer page =
          post(server.port(), c.path, c.body, nullptr, {{"Origin", "http://localhost:3000"}});
      EXPECT_EQ(page.status, 401);
      EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "http://localhost:3000");
      // The scheme is matched without regard to case, and several spaces may stand before the key.
      for (const char *right : {"Bearer k3y-of-this-server", "bearer   k3y-of-this-server"}) {
        const Answer a = post(server.port(), c.path, c.body, nullptr, {{"Authorization", right}});
        EXPECT_EQ(a.status, 200) << right << ": " << a.body.substr(0, 200);
      }
    }
    auto cli = server.client();
    std::vector<std::string> open = {"/v1/health", "/v1/styles", "/docs", "/openapi.json"};
    // These routes exist only with the profile; without it they answer 404 whatever the key.
    if (profile)
      open.insert(open.end(), {"/v1/models", "/v1/audio/models", "/v1/audio/voices", "/v1/voices"});
    for (const std::string &path : open) {
      const auto res = cli.Get(path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << path;
    }
    // A preflight carries no credentials and is answered as before.
    const auto preflight =
        cli.Options("/v1/tts", {{"Origin", "http://localhost:3000"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization"}});
    ASSERT_TRUE(preflight);
    EXPECT_LT(preflight->status, 300);
    // With a key set, the API description also names the error for leaving it out.
    EXPECT_NE(cli.Get("/openapi.json")->body.find("missing_api_key"), std::string::npos);
  }
}

} // namespace
} // namespace sorrely::server
