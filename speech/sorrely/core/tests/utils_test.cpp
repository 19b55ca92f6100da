// The small helpers of the engine package.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/files.h"
#include "sorrely/core/format.h"
#include "sorrely/core/sound_file.h"
#include "sorrely/core/timer.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Pins the exact results of the small helpers for durations, file names, folders and timing,
// mostly at the points where their behaviour changes. The timer tests depend on scope: the timer
// reports when it is destroyed, so each block ends its life before reading the captured log.
TEST(FormatDuration, PicksTheUnitByMagnitude) {
  // Smaller units are cut off, not rounded: 3725 seconds are 1h 2m 5s and print as "1h 2m". Hours
  // never roll over into days, so 90061 gives 25h.
  const std::pair<double, const char *> cases[] = {
      {0, "0.00s"},      {1.234, "1.23s"}, {59.99, "59.99s"}, {60, "1m 0s"},     {150, "2m 30s"},
      {3599, "59m 59s"}, {3600, "1h 0m"},  {3725, "1h 2m"},   {90061, "25h 1m"},
  };
  for (const auto &[seconds, text] : cases)
    EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(SanitizeFilename, KeepsSafeAsciiAndCutsByCharacters) {
  EXPECT_EQ(sanitize_filename("Hello, World!"), "Hello__World_");
  EXPECT_EQ(sanitize_filename("a-b_c.wav"), "a-b_c_wav");
  EXPECT_EQ(sanitize_filename("caf\xC3\xA9 \xED\x95\x9C"), "caf___"); // one "_" per character
  EXPECT_EQ(sanitize_filename(std::string(80, 'x')).size(), 50u);
  // The limit of 8 keeps "../../et", whose six dots and slashes each become an underscore.
  EXPECT_EQ(sanitize_filename("../../etc/passwd", 8), "______et");
  EXPECT_EQ(sanitize_filename(""), "");
}

TEST(AudioDuration, IsSamplesOverRate) {
  EXPECT_DOUBLE_EQ(get_audio_duration(66150, 44100), 1.5);
  EXPECT_DOUBLE_EQ(get_audio_duration(0, 16000), 0.0);
  // A rate of zero must raise an error instead of dividing by it.
  EXPECT_THROW(get_audio_duration(10, 0), ValueError);
}

TEST(EnsureDir, CreatesParentsAndReturnsAnAbsolutePath) {
  tessra::test::TempDir dir;
  const fs::path made = ensure_dir(dir.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(made.is_absolute());
  EXPECT_EQ(ensure_dir(made), made); // existing: no error
  test_support::write_file(dir.path() / "f", "x");
  // A regular file already holds the name, so no folder can be made there.
  EXPECT_THROW(ensure_dir(dir.path() / "f"), Error);
}

TEST(Timer, LogsStartAndCompletionOnlyWhenTheWorkSucceeds) {
  {
    test_support::LogCapture log("utils");
    { auto t = timer("Loading"); }
    EXPECT_THAT(log.text(), HasSubstr("info: Loading...\n"));
    EXPECT_THAT(log.text(),
                ::testing::ContainsRegex("info: Loading completed in [0-9]+\\.[0-9][0-9]s"));
  }
  {
    test_support::LogCapture log("utils");
    try {
      auto t = timer("Failing");
      // The throw destroys t during unwinding, and that path must not log a completion.
      throw RuntimeError("boom");
    } catch (const RuntimeError &) {
    }
    EXPECT_THAT(log.text(), HasSubstr("Failing..."));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("completed")));
  }
  {
    test_support::LogCapture log("utils");
    { auto t = timer("Silent", false); }
    EXPECT_EQ(log.text(), "");
  }
}

} // namespace
} // namespace sorrely
