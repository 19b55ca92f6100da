// The progress lines of a verbose synthesis, as the command line prints them from the pipeline's
// callbacks, on the small committed model.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "progress.h"
#include "sorrely/core/tts.h"

namespace sorrely::cli {
namespace {

using ::testing::HasSubstr;

// A stream that collects what is written to it.
class Captured {
public:
  // The stream keeps the addresses of data_ and size_ and updates them itself, so the object must
  // stay where it is while the stream is open.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    // Close first: fclose may still write to the buffer. The buffer was allocated by
    // open_memstream and is the caller's to free.
    std::fclose(file_);
    std::free(data_);
  }
  // A copy would close the same stream and free the same buffer a second time.
  Captured(const Captured &) = delete;
  Captured &operator=(const Captured &) = delete;
  std::FILE *file() const { return file_; }
  std::string text() {
    // data_ and size_ are only brought up to date by a flush or a close. Without this the text
    // could be missing or short.
    std::fflush(file_);
    return std::string(data_, size_);
  }

private:
  // data_ and size_ must stay declared before file_. Members are initialised in this order, and
  // the other way round their null initialisers would overwrite what open_memstream had stored.
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

const std::filesystem::path kModel = SORRELY_SMALL_MODEL_DIR;

// The model and one voice are loaded once and shared by the tests of this suite, which only differ
// in text and options.
class ProgressTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    tts_ = new TTS("sorrely-3", kModel, false);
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
  static TTS *tts_;
  static Style *style_;
};
TTS *ProgressTest::tts_ = nullptr;
Style *ProgressTest::style_ = nullptr;

TEST_F(ProgressTest, KoreanChunksDefaultTo120Characters) {
  // Five sentences of 50 characters: one chunk of 254 at the usual 300, three at 120.
  std::string text;
  // The sentences are "aaa...", "bbb..." and so on. Two joined by a space take 101 characters and
  // three take 152, so a limit of 120 gives groups of 2, 2 and 1; all five take 5 * 50 + 4 = 254.
  for (int i = 0; i < 5; ++i)
    text += std::string(49, 'a' + i) + ". ";
  auto chunks_for = [&](const SynthesisOptions &o) {
    Captured out;
    synthesize_with_progress(*tts_, text, *style_, o, out.file());
    return out.text();
  };
  EXPECT_THAT(chunks_for(with_lang("en")), HasSubstr("Split into 1 chunk(s)"));
  EXPECT_THAT(chunks_for(with_lang("ko")), HasSubstr("Split into 3 chunk(s)"));
  // A limit given by the caller wins over the shorter Korean default, so the text stays in one
  // piece.
  SynthesisOptions given = with_lang("ko");
  given.max_chunk_length = 300;
  EXPECT_THAT(chunks_for(given), HasSubstr("Split into 1 chunk(s)"));
}

TEST_F(ProgressTest, ReportsEachStage) {
  // The blank lines separate four paragraphs, one chunk each. The third is longer than the 60
  // characters a preview shows and ends in "..."; the fourth is only counted.
  const std::string text = "One.\n\nTwo.\n\nThree is a sentence that runs on for well over sixty "
                           "characters in all.\n\nFour.";
  Captured captured;
  const auto result = synthesize_with_progress(*tts_, text, *style_, {}, captured.file());
  const std::string out = captured.text();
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
  // The array has shape (1, n), so the second dimension is the number of samples.
  const std::int64_t n = result.wav.shape[1];
  std::string grouped = std::to_string(n);
  // Builds the expected thousands separators from the right: 1234567 gets a comma at 4, then at 1,
  // giving 1,234,567. Stopping at 0 keeps a six-digit number from starting with a comma.
  for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3)
    grouped.insert(at, ",");
  EXPECT_THAT(out, HasSubstr(fmt::format(
                       "Generation complete!\nTotal duration: {:.2f}s\nTotal samples: {}\n"
                       "Array shape: (1, {})\n",
                       result.duration, grouped, n)));
}

TEST(ProgressEnglishOnly, WarnsThatTheLanguageIsIgnored) {
  const TTS tts("sorrely", kModel, false);
  const Style style = tts.get_voice_style("F2");
  SynthesisOptions fr;
  // Not a valid code for any model, so the run passes only if the language is dropped before it is
  // checked.
  fr.lang = "xx-not-a-code";
  {
    Captured captured;
    synthesize_with_progress(tts, "Bonjour.", style, fr, captured.file());
    EXPECT_THAT(captured.text(),
                ::testing::StartsWith(
                    "⚠️  Model 'sorrely' is English-only. Ignoring lang='xx-not-a-code'.\n"
                    "📝 Input text length: 8 characters\n"
                    "🌐 Model: sorrely (English only)\n"));
  }
  // Asking for English matches the model and must give no warning.
  SynthesisOptions en;
  en.lang = "en";
  Captured captured;
  synthesize_with_progress(tts, "Hello.", style, en, captured.file());
  EXPECT_THAT(captured.text(), ::testing::Not(HasSubstr("English-only")));
}

// The text's lines come before the checks that follow the language check, so a text too long
// still shows its length before the error.
TEST_F(ProgressTest, TheTextLinesPrecedeTheLengthCheck) {
  Captured captured;
  EXPECT_THROW(synthesize_with_progress(*tts_, std::string(MAX_TEXT_LENGTH + 1, 'a'), *style_, {},
                                        captured.file()),
               ValueError);
  // Compared as a whole, so no chunk or synthesis line may have been printed before the exception.
  EXPECT_EQ(captured.text(), "📝 Input text length: 100001 characters\n🌐 Language: na\n");
}

} // namespace
} // namespace sorrely::cli
