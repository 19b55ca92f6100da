// The bound on the work of a synthesis: the estimate, the refusal before any work, the allowance
// that holds each chunk within the limit, and the stop hook asked before each chunk.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/tts.h"
#include "sorrely/core/work_bounds.h"

namespace sorrely {
namespace {

using test_support::small_model_dir;
using ::testing::HasSubstr;

// Ordinary sentences of about 70 characters, `length` characters in all.
std::string prose(std::size_t length) {
  static const char *kSentences[] = {
      "The lecture began with a short review of last week's material.",
      "Students asked how the model handles long and complicated sentences.",
      "After the break, the professor returned to the main argument of the course.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    if (!text.empty())
      text += ' ';
    text += kSentences[i % 3];
  }
  return text.substr(0, length);
}

const TTS &small_tts() {
  static const TTS tts("sorrely-3", small_model_dir(), false);
  return tts;
}

TEST(WorkEstimate, CountsSpeechPerCharacterAndChunkAndSilenceBetweenChunks) {
  const struct {
    std::vector<std::string> chunks;
    double speed, silence;
    double speech, silence_total;
  } cases[] = {
      {{}, 1.0, 0.3, 0.0, 0.0},
      {{"Hello."}, 1.0, 0.3, 0.2 * 6 + 0.5, 0.0},
      {{"Hello."}, 2.0, 0.3, (0.2 * 6 + 0.5) / 2, 0.0},
      // Characters, not bytes: five two-byte letters.
      {{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "Hi."}, 1.0, 10.0, 0.2 * 8 + 1.0, 10.0},
      {{"a", "b", "c"}, 0.7, 0.3, 3 * 0.7 / 0.7, 0.6},
  };
  for (const auto &c : cases) {
    const WorkEstimate e = estimate_work(c.chunks, c.speed, c.silence);
    EXPECT_EQ(e.chunks, c.chunks.size());
    EXPECT_NEAR(e.speech_seconds, c.speech, 1e-9);
    EXPECT_NEAR(e.silence_seconds, c.silence_total, 1e-9);
  }
}

TEST(WorkPlan, LongestTextWithDefaultSettingsFitsWithRoomToSpare) {
  const Style style = small_tts().get_voice_style("M1");
  const SynthesisPlan plan = small_tts().plan(prose(MAX_TEXT_LENGTH), style, {});
  EXPECT_GT(plan.work.chunks, 300u);
  EXPECT_LT(plan.work.total_seconds(), kMaxAudioSeconds);
  // ... and well above what ordinary speech of it would last (about 0.07 s per character).
  EXPECT_GT(plan.work.speech_seconds, 2 * 0.07 * MAX_TEXT_LENGTH);
}

TEST(WorkPlan, TextsThatAskForDaysOfAudioAreRefusedBeforeAnyWork) {
  const Style style = small_tts().get_voice_style("M1");
  SynthesisOptions tiny_chunks;
  tiny_chunks.max_chunk_length = 10;
  tiny_chunks.silence_duration = 10;
  SynthesisOptions slow;
  slow.speed = 0.7;
  SynthesisOptions too_slow; // refused by the engine; estimated at the slowest valid speed
  too_slow.speed = 0.0;
  const struct {
    std::string text;
    SynthesisOptions options;
  } cases[] = {
      {prose(MAX_TEXT_LENGTH), tiny_chunks},
      {prose(MAX_TEXT_LENGTH), slow},
      {prose(MAX_TEXT_LENGTH), too_slow},
  };
  for (const auto &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    try {
      small_tts().synthesize(c.text, style, c.options);
      ADD_FAILURE() << "no error for speed " << c.options.speed;
    } catch (const WorkLimitError &e) {
      EXPECT_THAT(e.what(), HasSubstr("the text asks for up to "));
      EXPECT_THAT(e.what(), HasSubstr("the limit is 6h 0m"));
    }
    // Refused from the plan alone: no chunk was synthesised.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The example in the message's own terms.
  try {
    small_tts().plan(prose(MAX_TEXT_LENGTH), style, tiny_chunks);
  } catch (const WorkLimitError &e) {
    EXPECT_THAT(e.what(), HasSubstr("of silence between them"));
  }
}

TEST(WorkPlan, EachChunkOnlyTakesWhatIsLeftOfTheLimit) {
  const Style style = small_tts().get_voice_style("M1");
  SynthesisOptions options;
  options.max_chunk_length = 20;
  const std::string text = "First one is here. Second one is here. Third one is here.";
  const SynthesisPlan plan = small_tts().plan(text, style, options);
  ASSERT_EQ(plan.chunks.size(), 3u);
  // The model speaks far less than the estimate: an allowance of two chunks' worth passes...
  const auto full = small_tts().synthesize(plan, style, options);
  // ... while one smaller than the first chunk's speech stops before its audio is made.
  options.max_audio_seconds = 2 * options.silence_duration + full.duration / 10;
  EXPECT_THROW(small_tts().synthesize(plan, style, options), WorkLimitError);
  // The engine's own check, on one text.
  EXPECT_THROW(small_tts().engine()({"Hello there."}, style, 8, 1.05, "en", 0.01), WorkLimitError);
  EXPECT_NO_THROW(small_tts().engine()({"Hello there."}, style, 8, 1.05, "en", 60.0));
}

TEST(WorkPlan, StopHookIsAskedBeforeEachChunkAndEndsTheWork) {
  const Style style = small_tts().get_voice_style("M1");
  SynthesisOptions options;
  options.max_chunk_length = 10;
  const std::string text = "One two. Three four. Five six. Seven eight. Nine ten.";
  int asked = 0;
  options.should_stop = [&] { return ++asked == 3; };
  try {
    small_tts().synthesize(text, style, options);
    ADD_FAILURE() << "not stopped";
  } catch (const CancelledError &e) {
    EXPECT_STREQ(e.what(), "synthesis stopped before chunk 3 of 5");
  }
  EXPECT_EQ(asked, 3);
  asked = 0;
  options.should_stop = [&] { return ++asked > 100; };
  EXPECT_EQ(small_tts().synthesize(text, style, options).wav.rank(), 2);
  EXPECT_EQ(asked, 5);
}

} // namespace
} // namespace sorrely
