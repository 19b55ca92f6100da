// The synthesis pipeline on the small model: the checks of synthesize and their order, chunking,
// silence joining, durations and the verbose report.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/tts.h"

namespace sorrely {
namespace {

using ::testing::HasSubstr;
using testing::small_model_dir;

class TtsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    tts_ = new TTS("sorrely-3", small_model_dir(), false);
    style_ = new Style(tts_->get_voice_style("M1"));
  }
  static void TearDownTestSuite() {
    delete tts_;
    delete style_;
  }
  static SynthesisOptions with_lang(const std::string &lang) {
    SynthesisOptions o;
    o.lang = lang;
    return o;
  }
  static std::string error_of(const std::string &text, const Style &style,
                              const SynthesisOptions &o) {
    try {
      tts_->synthesize(text, style, o);
    } catch (const Error &e) {
      return e.what();
    }
    return "(no error)";
  }
  static TTS *tts_;
  static Style *style_;
};
TTS *TtsTest::tts_ = nullptr;
Style *TtsTest::style_ = nullptr;

TEST_F(TtsTest, KnowsItsModel) {
  EXPECT_EQ(tts_->model_name(), "sorrely-3");
  EXPECT_TRUE(tts_->is_multilingual());
  EXPECT_EQ(tts_->sample_rate(), 44100);
  EXPECT_EQ(tts_->model_dir(), small_model_dir());
  EXPECT_EQ(tts_->voice_style_names().front(), "F1");
  EXPECT_EQ(tts_->voice_style_names().size(), 10u);
}

TEST_F(TtsTest, OneChunkGivesOneRowCoveringThePredictedDuration) {
  const auto result = tts_->synthesize("Hello world.", *style_);
  ASSERT_EQ(result.wav.shape.size(), 2u);
  EXPECT_EQ(result.wav.shape[0], 1);
  const double predicted = result.duration * 44100;
  // The vocoder gives whole latent frames of 3072 samples, so the waveform may run past it.
  EXPECT_GE(result.wav.shape[1], predicted - 1);
  EXPECT_LT(result.wav.shape[1], predicted + 3072);
}

TEST_F(TtsTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  SynthesisOptions all_bad;
  all_bad.lang = "xx";
  all_bad.total_steps = 0;
  all_bad.silence_duration = -1;
  all_bad.speed = 5;
  const std::string too_long(MAX_TEXT_LENGTH + 1, 'a');
  const Style none;
  struct Case {
    const char *name;
    std::string text;
    const Style *style;
    SynthesisOptions options;
    std::string message;
  };
  auto opts = [](auto change) {
    SynthesisOptions o;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"blank first", " \n\t\u3000", &none, all_bad, "Text cannot be empty"},
      {"language second", too_long, &none, all_bad,
       "Invalid language: 'xx'. Supported languages: en, ko, ja, ar, bg, cs, da, de, el, es, et, "
       "fi, "
       "fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
      {"length", too_long, &none, opts([](auto &o) { o.total_steps = 0; }),
       "Text length (100001) exceeds maximum allowed length (100000). Please split your text into "
       "smaller chunks."},
      {"style", "Hi \xE2\x82\xAC", &none, opts([](auto &o) { o.total_steps = 0; }),
       "voice_style must be a Style object, got an empty Style. Use get_voice_style() to load a "
       "style."},
      {"steps low", "Hi \xE2\x82\xAC", style_, opts([](auto &o) {
         o.total_steps = 0;
         o.silence_duration = -1;
       }),
       "total_steps must be between 1 and 100, got 0. Higher values = better quality but slower."},
      {"steps high", "Hi.", style_, opts([](auto &o) { o.total_steps = 101; }),
       "total_steps must be between 1 and 100, got 101. Higher values = better quality but "
       "slower."},
      {"silence", "Hi \xE2\x82\xAC", style_, opts([](auto &o) { o.silence_duration = -0.5; }),
       "silence_duration must be non-negative, got -0.5"},
      {"silence nan", "Hi.", style_, opts([](auto &o) { o.silence_duration = NAN; }),
       "silence_duration must be non-negative, got nan"},
      {"characters", "\xE2\x82\xAC Hi \xD0\x96 and \xE2\x82\xAC", style_, opts([](auto &o) {
         o.max_chunk_length = 9;
         o.speed = 5;
       }),
       "Found 2 unsupported character(s): ['\xD0\x96', '\xE2\x82\xAC']"},
      // Control characters are written as escapes, so the message holds no NUL to cut it short.
      {"control characters",
       std::string("Hi\0 there\x1b.", 11),
       style_,
       {},
       "Found 2 unsupported character(s): ['\\x00', '\\x1b']"},
      {"chunk length", "Hi.", style_, opts([](auto &o) {
         o.max_chunk_length = 9;
         o.speed = 5;
       }),
       "max_len must be at least 10, got 9. Very small chunks may produce poor quality speech."},
      {"speed last", "Hi.", style_, opts([](auto &o) { o.speed = 2.01; }),
       "Speed must be between 0.7 and 2.0, got 2.010000. Use values closer to 1.05 for more "
       "natural speech."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(error_of(c.text, *c.style, c.options), c.message) << c.name;
  }
}

TEST_F(TtsTest, ErrorKindsMatchTheFault) {
  EXPECT_THROW(tts_->synthesize("Hi.", Style()), TypeError);
  EXPECT_THROW(tts_->synthesize("", *style_), ValueError);
  EXPECT_THROW(tts_->synthesize("Hi.", *style_, with_lang("zz")), ValueError);
}

TEST_F(TtsTest, LengthLimitIsInclusive) {
  // 100000 characters pass the length test; the unsupported last one then stops the call before
  // any synthesis.
  std::string text(MAX_TEXT_LENGTH - 1, 'a');
  text += "\xD0\x96";
  EXPECT_EQ(error_of(text, *style_, {}), "Found 1 unsupported character(s): ['\xD0\x96']");
}

TEST_F(TtsTest, StepBoundsAndZeroSilenceAreAccepted) {
  for (int steps : {1, 100}) {
    SynthesisOptions o;
    o.total_steps = steps;
    o.silence_duration = 0;
    EXPECT_NO_THROW(tts_->synthesize("Hi.", *style_, o)) << steps;
  }
}

TEST_F(TtsTest, ChunksAreJoinedWithExactSilencesAndDurationsAddUp) {
  const std::vector<std::string> paragraphs = {"First paragraph here.", "Second one.",
                                               "And the third, a little longer than the others."};
  const std::string text = paragraphs[0] + "\n\n" + paragraphs[1] + "\r\n\r\n" + paragraphs[2];
  // Lengths and durations depend only on the text, not on the noise, so each chunk alone tells
  // where it must sit in the joined waveform.
  std::vector<std::int64_t> lengths;
  double sum = 0;
  for (const auto &p : paragraphs) {
    const auto alone = tts_->synthesize(p, *style_);
    lengths.push_back(alone.wav.shape[1]);
    sum += alone.duration;
  }
  const auto joined = tts_->synthesize(text, *style_);
  constexpr std::int64_t kGap = 13230; // 0.3 s at 44100 Hz
  ASSERT_EQ(joined.wav.shape[1], lengths[0] + lengths[1] + lengths[2] + 2 * kGap);
  EXPECT_NEAR(joined.duration, sum + 0.6, 1e-9);
  const float *wav = joined.wav.data.data();
  for (std::int64_t start : {lengths[0], lengths[0] + kGap + lengths[1]}) {
    EXPECT_TRUE(std::all_of(wav + start, wav + start + kGap, [](float v) { return v == 0; }));
    // The chunk before the silence is not silent right up to it.
    EXPECT_TRUE(std::any_of(wav + start - 3072, wav + start, [](float v) { return v != 0; }));
  }

  SynthesisOptions no_gap;
  no_gap.silence_duration = 0;
  const auto direct = tts_->synthesize(text, *style_, no_gap);
  EXPECT_EQ(direct.wav.shape[1], lengths[0] + lengths[1] + lengths[2]);
  EXPECT_NEAR(direct.duration, sum, 1e-9);
}

TEST_F(TtsTest, DefaultLanguageTagsEveryChunkWithNa) {
  // The tags are part of what the duration predictor reads, so equal durations mean equal input.
  const double implicit = tts_->synthesize("Plain words.", *style_).duration;
  EXPECT_DOUBLE_EQ(implicit, tts_->synthesize("Plain words.", *style_, with_lang("na")).duration);
  EXPECT_NE(implicit, tts_->synthesize("Plain words.", *style_, with_lang("en")).duration);
}

TEST_F(TtsTest, KoreanChunksDefaultTo120Characters) {
  // Five sentences of 50 characters: one chunk of 254 at the usual 300, three at 120.
  std::string text;
  for (int i = 0; i < 5; ++i)
    text += std::string(49, 'a' + i) + ". ";
  auto chunks_for = [&](const SynthesisOptions &o) {
    ::testing::internal::CaptureStdout();
    SynthesisOptions verbose = o;
    verbose.verbose = true;
    tts_->synthesize(text, *style_, verbose);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_THAT(chunks_for(with_lang("en")), HasSubstr("Split into 1 chunk(s)"));
  EXPECT_THAT(chunks_for(with_lang("ko")), HasSubstr("Split into 3 chunk(s)"));
  SynthesisOptions given = with_lang("ko");
  given.max_chunk_length = 300;
  EXPECT_THAT(chunks_for(given), HasSubstr("Split into 1 chunk(s)"));
}

TEST_F(TtsTest, VerboseReportsEachStage) {
  const std::string text = "One.\n\nTwo.\n\nThree is a sentence that runs on for well over sixty "
                           "characters in all.\n\nFour.";
  SynthesisOptions o;
  o.verbose = true;
  ::testing::internal::CaptureStdout();
  const auto result = tts_->synthesize(text, *style_, o);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("📝 Input text length: 90 characters\n🌐 Language: na\n"));
  EXPECT_THAT(out,
              HasSubstr("Split into 4 chunk(s)\nChunk 1: One.\nChunk 2: Two.\n"
                        "Chunk 3: Three is a sentence that runs on for well over sixty charact...\n"
                        "... and 1 more chunk(s)\n"));
  EXPECT_THAT(
      out,
      HasSubstr("Synthesizing audio... Settings: steps=8, speed=1.05x, sample_rate=44100Hz\n"));
  EXPECT_THAT(out, HasSubstr("   [1/4] Processing chunk... ✓ ("));
  EXPECT_THAT(out, HasSubstr("   [4/4] Processing chunk... ✓ ("));
  const std::int64_t n = result.wav.shape[1];
  std::string grouped = std::to_string(n);
  for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3)
    grouped.insert(at, ",");
  EXPECT_THAT(out, HasSubstr(fmt::format(
                       "Generation complete!\nTotal duration: {:.2f}s\nTotal samples: {}\n"
                       "Array shape: (1, {})\n",
                       result.duration, grouped, n)));
}

TEST_F(TtsTest, QuietUnlessVerbose) {
  ::testing::internal::CaptureStdout();
  tts_->synthesize("Quiet.", *style_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(TtsEnglishOnly, IgnoresTheLanguageAndWarnsOnlyWhenVerbose) {
  const TTS tts("sorrely", small_model_dir(), false);
  EXPECT_FALSE(tts.is_multilingual());
  const Style style = tts.get_voice_style("F2");
  SynthesisOptions fr;
  fr.lang = "xx-not-a-code";
  // No tags are added for the English-only model, whatever the code.
  EXPECT_DOUBLE_EQ(tts.synthesize("Bonjour.", style, fr).duration,
                   tts.synthesize("Bonjour.", style).duration);

  ::testing::internal::CaptureStdout();
  tts.synthesize("Bonjour.", style, fr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  fr.verbose = true;
  ::testing::internal::CaptureStdout();
  tts.synthesize("Bonjour.", style, fr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith(
                       "⚠️  Model 'sorrely' is English-only. Ignoring lang='xx-not-a-code'.\n"
                       "📝 Input text length: 8 characters\n"
                       "🌐 Model: sorrely (English only)\n"));

  SynthesisOptions en;
  en.lang = "en";
  en.verbose = true;
  ::testing::internal::CaptureStdout();
  tts.synthesize("Hello.", style, en);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("English-only")));
}

TEST(TtsConstruction, RejectsUnknownModelsAndIncompleteDirectories) {
  try {
    TTS("sorrely-9", small_model_dir(), false);
    FAIL();
  } catch (const ValueError &e) {
    EXPECT_STREQ(e.what(),
                 "Invalid model: 'sorrely-9'. Available models: sorrely, sorrely-2, sorrely-3");
  }
  testing::TempDir empty;
  EXPECT_THROW(TTS("sorrely-2", empty.path(), false), NotFoundError);

  testing::ModelCopy no_voices;
  std::filesystem::remove_all(no_voices.file("voice_styles"));
  EXPECT_THROW(TTS("sorrely-2", no_voices.path(), false), NotFoundError);
}

TEST(TtsConstruction, UsesTheCacheDirectoryWhenNoneIsGiven) {
  testing::ScopedEnv env;
  env.set("SORRELY_CACHE_DIR", small_model_dir().string());
  const TTS tts("sorrely-2", std::nullopt, false);
  EXPECT_EQ(tts.model_dir(), small_model_dir());
}

} // namespace
} // namespace sorrely
