// Request settings and the chosen voice as the engine receives them. On the small model a
// synthesis's length follows the text, the voice's pace, the speed and the silences exactly, so
// an answer's frame count shows which of them reached the engine. Its samples carry fresh noise
// that the denoising steps remove step by step, so the step count shows in how far an answer lies
// from a fully denoised synthesis.

#include <cmath>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/base64.h"

namespace sorrely::server {
namespace {

using nlohmann::json;
using test_support::decode_audio;
using test_support::DecodedAudio;
using test_support::ServerHarness;

// Two sentences that become two chunks at a chunk length of 20: one silence between them.
const std::string kText = "Hello there. How are you today?";

FloatTensor engine_wav(const std::string &voice, SynthesisOptions options = {}) {
  const auto tts = test_support::small_model();
  return tts->synthesize(kText, tts->get_voice_style(voice), options).wav;
}

long long engine_frames(const std::string &voice, const SynthesisOptions &options = {}) {
  return static_cast<long long>(engine_wav(voice, options).data.size());
}

// Root mean square distance; the shorter length decides (callers compare equal lengths).
double distance(const std::vector<float> &a, const std::vector<float> &b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += (a[i] - b[i]) * (a[i] - b[i]);
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

class EngineSettings : public ::testing::Test {
protected:
  void SetUp() override {
    json copy = test_support::builtin_style_json("F4");
    copy["name"] = "copy-of-f4";
    const auto res = cli_.Post("/v1/styles/import", copy.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  DecodedAudio answer(const std::string &path, const json &body) {
    const auto res = cli_.Post(path, body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << path << " " << body.dump() << ": " << (res ? res->body : "no answer");
      return {};
    }
    return decode_audio(res->body);
  }

  // The batch route's answers, item by item.
  std::vector<DecodedAudio> batch(const json &body) {
    std::vector<DecodedAudio> out;
    const auto res = cli_.Post("/v1/tts/batch", body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << body.dump() << ": " << (res ? res->body : "no answer");
      return out;
    }
    const json answer = json::parse(res->body);
    for (const auto &item : answer["items"]) {
      const auto bytes = tessra::base64_decode(item["audio_base64"].get<std::string>());
      out.push_back(decode_audio(std::string(bytes.value().begin(), bytes.value().end())));
    }
    return out;
  }

  ServerHarness server_;
  httplib::Client cli_ = server_.client();
};

// A setting, as request members and as the engine's options and voice.
struct Setting {
  const char *name;
  json members;
  std::string voice;
  SynthesisOptions options;
};

std::vector<Setting> settings_that_change_the_length() {
  SynthesisOptions fast;
  fast.speed = 2.0;
  SynthesisOptions long_silence;
  long_silence.max_chunk_length = 20;
  long_silence.silence_duration = 1.5;
  SynthesisOptions no_silence;
  no_silence.max_chunk_length = 20;
  no_silence.silence_duration = 0.0;
  return {
      {"speed", {{"speed", 2.0}}, "M1", fast},
      {"silence", {{"max_chunk_length", 20}, {"silence_duration", 1.5}}, "M1", long_silence},
      {"no silence", {{"max_chunk_length", 20}, {"silence_duration", 0.0}}, "M1", no_silence},
      {"built-in voice", {{"voice", "F3"}}, "F3", {}},
      {"imported voice", {{"voice", "copy-of-f4"}}, "F4", {}},
  };
}

TEST_F(EngineSettings, TheSettingsDiffer) {
  // Each setting must change the length on this model, or the tests below would prove nothing.
  const long long plain = engine_frames("M1");
  for (const auto &s : settings_that_change_the_length()) {
    EXPECT_NE(engine_frames(s.voice, s.options), plain) << s.name;
  }
}

TEST_F(EngineSettings, NativeRouteHandsSpeedSilenceAndVoiceToTheEngine) {
  for (const auto &s : settings_that_change_the_length()) {
    SCOPED_TRACE(s.name);
    json body = s.members;
    body["text"] = kText;
    EXPECT_EQ(answer("/v1/tts", body).frames, engine_frames(s.voice, s.options));
  }
}

TEST_F(EngineSettings, OpenAiRouteHandsSpeedAndVoiceToTheEngine) {
  for (const auto &s : settings_that_change_the_length()) {
    if (s.members.contains("silence_duration"))
      continue; // not a member of this route
    SCOPED_TRACE(s.name);
    json body = s.members;
    body["model"] = "sorrely-3";
    body["input"] = kText;
    EXPECT_EQ(answer("/v1/audio/speech", body).frames, engine_frames(s.voice, s.options));
  }
}

TEST_F(EngineSettings, BatchHandsItemSettingsAndDefaultsToTheEngine) {
  for (const auto &s : settings_that_change_the_length()) {
    SCOPED_TRACE(s.name);
    json own = s.members;
    own["text"] = kText;
    // The first item gives the setting itself, the second takes it from the defaults, the third
    // overrides every default with the engine's own defaults.
    json plain = {{"text", kText},
                  {"voice", "M1"},
                  {"speed", DEFAULT_SPEED},
                  {"silence_duration", DEFAULT_SILENCE_DURATION},
                  {"max_chunk_length", 300}};
    const auto items = batch({{"items", {own, {{"text", kText}}, plain}}, {"defaults", s.members}});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].frames, engine_frames(s.voice, s.options));
    EXPECT_EQ(items[1].frames, engine_frames(s.voice, s.options));
    EXPECT_EQ(items[2].frames, engine_frames("M1"));
  }
}

TEST_F(EngineSettings, EveryRouteHandsTheStepCountToTheEngine) {
  // One step leaves the noise that eight steps mostly remove; a hundred remove nearly all of it.
  SynthesisOptions many;
  many.total_steps = MAX_TOTAL_STEPS;
  const std::vector<float> clean = engine_wav("M1", many).data;
  const double eight_steps = distance(engine_wav("M1").data, clean);
  SynthesisOptions one;
  one.total_steps = 1;
  const double one_step = distance(engine_wav("M1", one).data, clean);
  ASSERT_GT(one_step, 3 * eight_steps) << "the step count must show on this model";

  const json text = {{"text", kText}};
  const auto native = answer("/v1/tts", {{"text", kText}, {"steps", 1}});
  const auto native_default = answer("/v1/tts", text);
  const auto items =
      batch({{"items", {{{"text", kText}, {"steps", 1}}, text}}, {"defaults", {{"steps", 1}}}});
  const auto item_over_default =
      batch({{"items", {{{"text", kText}, {"steps", 8}}}}, {"defaults", {{"steps", 1}}}});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(item_over_default.size(), 1u);
  const double threshold = (one_step + eight_steps) / 2;
  EXPECT_GT(distance(native.samples, clean), threshold) << "steps 1 on /v1/tts";
  EXPECT_LT(distance(native_default.samples, clean), threshold) << "the default, 8";
  EXPECT_GT(distance(items[0].samples, clean), threshold) << "an item's steps";
  EXPECT_GT(distance(items[1].samples, clean), threshold) << "the defaults' steps";
  EXPECT_LT(distance(item_over_default[0].samples, clean), threshold) << "the item's own wins";
}

} // namespace
} // namespace sorrely::server
