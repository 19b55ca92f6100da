// The synthesis pipeline on the small model: the checks of synthesize and their order, chunking,
// silence joining, durations and the verbose report.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/tts.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

using test_support::small_model_dir;
using ::testing::HasSubstr;

// Runs the synthesis pipeline on the small test model and compares error texts, lengths,
// durations, samples and callback order. The fixture loads one TTS and one Style for the whole
// suite, and its tests share them. Calls without a seed draw from a generator that moves on
// between calls, so tests that compare samples either fix the seed or reuse one plan and seed for
// both calls. The suites at the end build their own TTS, because they vary the model name, the
// directory or the environment.
class TtsTest : public ::testing::Test {
protected:
  // The style is read through tts_, so the model has to be loaded first.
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
  // Success returns a marker that matches no expected message, so a check that fails to fire
  // appears as a readable mismatch. Exceptions outside the Error family are not caught here and
  // fail the test directly.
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
  // A prediction of exactly one second is 44100 samples. That takes 15 frames of 3072, or 46080
  // samples, which is 1980 past the prediction and so below the limit of one whole frame. The
  // allowance of 1 on the lower side covers rounding a fractional sample count.
  const double predicted = result.duration * 44100;
  // The vocoder gives whole latent frames of 3072 samples, so the waveform may run past it.
  EXPECT_GE(result.wav.shape[1], predicted - 1);
  EXPECT_LT(result.wav.shape[1], predicted + 3072);
}

TEST_F(TtsTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  // Everything that can be wrong in the options checked early is wrong here, so the message that
  // comes back shows which check ran first.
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
    // A pointer lets the rows share either the empty style or the fixture's loaded one without
    // copying it.
    const Style *style;
    SynthesisOptions options;
    std::string message;
  };
  // Applies one change to fresh default options, so a row shows just the settings it breaks.
  auto opts = [](auto change) {
    SynthesisOptions o;
    change(o);
    return o;
  };
  // Most rows carry the fault under test together with faults that belong to later checks, and the
  // expected message names the earliest. The order pinned down is blank text, language, length,
  // style, steps, silence, characters, chunk length, speed. Moving a check in synthesize changes
  // which message wins and breaks a row here.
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
         // Three faults compete in this row: the steps, the negative silence and an unsupported
         // character in the text. The steps are reported.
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
         // The character that both opens and closes the text is counted once, which gives 2 and
         // not 3. It is also listed second, so the list does not follow the order of appearance.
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
         // 9 is one below the smallest accepted chunk length, and the bad speed must stay
         // unreported because it is checked afterwards.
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
  // An empty Style counts as the wrong type of argument, while bad text and bad options count as
  // wrong values.
  EXPECT_THROW(tts_->synthesize("Hi.", Style()), TypeError);
  EXPECT_THROW(tts_->synthesize("", *style_), ValueError);
  EXPECT_THROW(tts_->synthesize("Hi.", *style_, with_lang("zz")), ValueError);
}

TEST_F(TtsTest, LengthLimitIsInclusive) {
  // 100000 characters pass the length test; the unsupported last one then stops the call before
  // any synthesis.
  std::string text(MAX_TEXT_LENGTH - 1, 'a');
  // These two bytes are one character. The text is now 100,000 characters but 100,001 bytes long,
  // so passing the length check also shows that the limit counts characters.
  text += "\xD0\x96";
  EXPECT_EQ(error_of(text, *style_, {}), "Found 1 unsupported character(s): ['\xD0\x96']");
}

TEST_F(TtsTest, StepBoundsAndZeroSilenceAreAccepted) {
  // 1 and 100 are the two ends of the accepted range; the rows for 0 and 101 above lie just
  // outside it.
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
  // The two separators differ on purpose: blank lines written with CRLF must split paragraphs just
  // as those written with LF do.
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
  // Three chunks have two gaps between them and none after the last, which adds 26460 samples. It
  // is an ASSERT because the pointer reads below rely on this total length.
  ASSERT_EQ(joined.wav.shape[1], lengths[0] + lengths[1] + lengths[2] + 2 * kGap);
  EXPECT_NEAR(joined.duration, sum + 0.6, 1e-9);
  const float *wav = joined.wav.data.data();
  // The first silence begins where chunk one ends. The second begins after chunk one, one gap and
  // chunk two.
  for (std::int64_t start : {lengths[0], lengths[0] + kGap + lengths[1]}) {
    EXPECT_TRUE(std::all_of(wav + start, wav + start + kGap, [](float v) { return v == 0; }));
    // The chunk before the silence is not silent right up to it.
    EXPECT_TRUE(std::any_of(wav + start - 3072, wav + start, [](float v) { return v != 0; }));
  }

  // With no silence the chunks must sit directly against each other, and the total duration loses
  // the 0.6 seconds again.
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
  // The same words under another tag are a different input to the predictor, so the durations must
  // differ. Without this line the comparison above could pass even if tags had no effect.
  EXPECT_NE(implicit, tts_->synthesize("Plain words.", *style_, with_lang("en")).duration);
}

TEST_F(TtsTest, TheSeedFixesTheNoise) {
  const std::string text = "Same words, same noise.";
  // Returns the raw samples, so the comparisons below are exact: the same seed has to reproduce
  // every value.
  auto with_seed = [&](std::optional<std::uint64_t> seed) {
    SynthesisOptions o;
    o.seed = seed;
    return tts_->synthesize(text, *style_, o).wav.data;
  };
  const auto first = with_seed(7);
  EXPECT_EQ(with_seed(7), first);
  EXPECT_NE(with_seed(8), first);
  // Without a seed, the process-wide generator moves on between calls.
  EXPECT_NE(with_seed(std::nullopt), with_seed(std::nullopt));
}

// The whole-text call is the stream collected: with the same noise, the streamed chunks and the
// silences after them are the joined waveform, sample for sample.
TEST_F(TtsTest, StreamHandsOutWhatTheWholeTextCallJoins) {
  const std::string text = "First paragraph here.\n\nSecond one.\n\nAnd the third one.";
  SynthesisOptions o;
  o.seed = 42;
  // One plan serves both synthesize and stream, so the text is split identically, and the seed in
  // o gives both calls the same noise. Comparing samples exactly depends on both.
  const SynthesisPlan plan = tts_->plan(text, *style_, o);
  ASSERT_EQ(plan.chunks.size(), 3u);
  const SynthesisResult whole = tts_->synthesize(plan, *style_, o);

  std::vector<std::string> events;
  // The callbacks are attached only after the whole-text call has run; otherwise its progress
  // would also land in events.
  o.progress.chunk_started = [&](std::size_t i, std::size_t n) {
    events.push_back(fmt::format("start {}/{}", i, n));
  };
  o.progress.chunk_done = [&](const SynthesizedChunk &c) {
    events.push_back(fmt::format("done {}/{}", c.index, c.count));
  };
  std::vector<float> streamed;
  std::vector<std::size_t> silences;
  // Rebuilds the joined waveform by adding each chunk and then as many zeros as silence_after
  // says. Returning true asks for the next chunk.
  const StreamSummary summary = tts_->stream(plan, *style_, o, [&](const SynthesizedChunk &c) {
    events.push_back(fmt::format("chunk {}", c.index));
    streamed.insert(streamed.end(), c.samples.begin(), c.samples.end());
    streamed.insert(streamed.end(), c.silence_after, 0.0f);
    silences.push_back(c.silence_after);
    return true;
  });
  EXPECT_EQ(streamed, whole.wav.data);
  // 13230 samples are 0.3 seconds at 44100 Hz. The last chunk reports 0 because nothing follows
  // it.
  EXPECT_EQ(silences, (std::vector<std::size_t>{13230, 13230, 0}));
  EXPECT_TRUE(summary.completed);
  EXPECT_EQ(summary.chunks, 3u);
  // The sample total includes the silences, as the length of the joined waveform does.
  EXPECT_EQ(summary.samples, whole.wav.shape[1]);
  EXPECT_EQ(summary.duration, whole.duration);
  // Each chunk is handed out before the next one starts, so a listener can begin playback while
  // later chunks are still waiting.
  EXPECT_EQ(events,
            (std::vector<std::string>{"start 0/3", "done 0/3", "chunk 0", "start 1/3", "done 1/3",
                                      "chunk 1", "start 2/3", "done 2/3", "chunk 2"}));
}

TEST_F(TtsTest, StreamEndsAfterTheChunkWhoseCallbackSaysStop) {
  const std::string text = "One is here.\n\nTwo is here.\n\nThree is here.";
  SynthesisOptions o;
  int asked = 0;
  // This never asks for a stop itself. It counts how often stream consults it, so the end must
  // come from the chunk callback alone.
  o.should_stop = [&] {
    ++asked;
    return false;
  };
  const SynthesisPlan plan = tts_->plan(text, *style_, o);
  ASSERT_EQ(plan.chunks.size(), 3u);
  std::int64_t samples = 0;
  double speech = 0;
  const StreamSummary summary = tts_->stream(plan, *style_, o, [&](const SynthesizedChunk &c) {
    // The silence is counted with its chunk even when the stream ends right there.
    samples += static_cast<std::int64_t>(c.samples.size() + c.silence_after);
    speech += c.duration;
    // True for chunk 0 and false for chunk 1, so chunk 2 is never handed out.
    return c.index < 1;
  });
  // Asked once for each of the two chunks made, and not again after the callback has refused more.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(summary.completed);
  EXPECT_EQ(summary.chunks, 2u);
  EXPECT_EQ(summary.samples, samples);
  // Chunk 1 was planned with a successor, so its silence stays in the total although the stream
  // stops: two chunks, two silences.
  EXPECT_NEAR(summary.duration, speech + 2 * o.silence_duration, 1e-9);
}

TEST_F(TtsTest, QuietUnlessVerbose) {
  ::testing::internal::CaptureStdout();
  tts_->synthesize("Quiet.", *style_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(TtsEnglishOnly, IgnoresTheLanguageAndSaysSoOnlyInTheTextFacts) {
  // The directory is the same one the fixture uses for a multilingual model, so the model name
  // decides whether languages apply, not the files.
  const TTS tts("sorrely", small_model_dir(), false);
  EXPECT_FALSE(tts.is_multilingual());
  const Style style = tts.get_voice_style("F2");
  SynthesisOptions fr;
  // A multilingual model refuses an unknown code with ValueError; here it must pass without
  // effect.
  fr.lang = "xx-not-a-code";
  // No tags are added for the English-only model, whatever the code.
  EXPECT_DOUBLE_EQ(tts.synthesize("Bonjour.", style, fr).duration,
                   tts.synthesize("Bonjour.", style).duration);

  ::testing::internal::CaptureStdout();
  tts.synthesize("Bonjour.", style, fr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  std::optional<TextFacts> facts;
  // The callback writes into facts by reference. The copy of the options made further down keeps
  // this callback and so updates the same variable.
  fr.progress.text_read = [&](const TextFacts &f) { facts = f; };
  tts.plan("Bonjour.", style, fr);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->ignored_lang, "xx-not-a-code");
  EXPECT_EQ(facts->lang, std::nullopt);
  EXPECT_EQ(facts->length, 8u);
  SynthesisOptions en = fr;
  en.lang = "en";
  tts.plan("Hello.", style, en);
  // facts still held the earlier ignored code, so this also shows that the callback ran again.
  // Asking an English-only model for English is not reported as ignored.
  EXPECT_EQ(facts->ignored_lang, std::nullopt);
}

TEST(TtsConstruction, RejectsUnknownModelsAndIncompleteDirectories) {
  try {
    // FAIL is reached only if the constructor returns, and the message must list the model names
    // that are accepted.
    TTS("sorrely-9", small_model_dir(), false);
    FAIL();
  } catch (const ValueError &e) {
    EXPECT_STREQ(e.what(),
                 "Invalid model: 'sorrely-9'. Available models: sorrely, sorrely-2, sorrely-3");
  }
  tessra::test::TempDir empty;
  EXPECT_THROW(TTS("sorrely-2", empty.path(), false), NotFoundError);

  test_support::ModelCopy no_voices;
  // The folder is removed from a ModelCopy and not from small_model_dir(), which the other tests
  // go on reading.
  std::filesystem::remove_all(no_voices.file("voice_styles"));
  EXPECT_THROW(TTS("sorrely-2", no_voices.path(), false), NotFoundError);
}

TEST(TtsConstruction, UsesTheCacheDirectoryWhenNoneIsGiven) {
  tessra::test::ScopedEnv env;
  // This must be set before the constructor runs. The directory is used exactly as given, with no
  // subfolder for the model name added.
  env.set("SORRELY_CACHE_DIR", small_model_dir().string());
  const TTS tts("sorrely-2", std::nullopt, false);
  EXPECT_EQ(tts.model_dir(), small_model_dir());
}

} // namespace
} // namespace sorrely
