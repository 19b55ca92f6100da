// The progress texts and the display's choice of what to show when, on a clock the test drives.

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorrely/progress/download_display.h"
#include "sorrely/progress/progress_text.h"

namespace sorrely::progress {
namespace {

using namespace std::chrono_literals;
using Kind = hub::DownloadEvent::Kind;

TEST(ProgressText, SizesRatesAndDurations) {
  struct Case {
    std::uint64_t bytes;
    const char *text;
  } sizes[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.0 kB"},
               {1560, "1.6 kB"},
               {999'949, "999.9 kB"},
               {999'960, "1.0 MB"},
               {12'345'678, "12.3 MB"},
               {4'200'000'000, "4.2 GB"},
               {UINT64_MAX, "18.4 EB"}};
  for (const auto &c : sizes)
    EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;

  EXPECT_EQ(format_rate(850), "850 B/s");
  EXPECT_EQ(format_rate(3.2e6), "3.2 MB/s");
  EXPECT_EQ(format_rate(-1), "0 B/s");
  EXPECT_EQ(format_rate(std::nan("")), "0 B/s");

  struct Duration {
    double seconds;
    const char *text;
  } durations[] = {{0, "0.0 s"},        {4.24, "4.2 s"},        {59.9, "59.9 s"},  {59.96, "1:00"},
                   {65, "1:05"},        {720, "12:00"},         {3723, "1:02:03"}, {-3, "0.0 s"},
                   {INFINITY, "0.0 s"}, {1e300, "888888:53:20"}};
  for (const auto &c : durations)
    EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressText, FileLinesWithAndWithoutAnAnnouncedSize) {
  FileState s{"onnx/vocoder.onnx", 1, 9, 12'000'000, 45'600'000, 4.0};
  EXPECT_EQ(file_progress_line(s),
            "[2/9] onnx/vocoder.onnx  12.0 MB / 45.6 MB  26%  3.0 MB/s  11.2 s left");
  s.bytes_total.reset();
  EXPECT_EQ(file_progress_line(s), "[2/9] onnx/vocoder.onnx  12.0 MB  3.0 MB/s");
  // No rate before there is anything to measure it on.
  s.bytes_done = 0;
  s.bytes_total = 45'600'000;
  EXPECT_EQ(file_progress_line(s), "[2/9] onnx/vocoder.onnx  0 B / 45.6 MB  0%");
  s.bytes_done = 100;
  s.seconds = 0.05;
  EXPECT_EQ(file_progress_line(s), "[2/9] onnx/vocoder.onnx  100 B / 45.6 MB  0%");
  // An empty file, and a hub that sends more than it announced.
  EXPECT_EQ(file_progress_line({"a", 0, 1, 0, 0, 1.0}), "[1/1] a  0 B / 0 B  100%");
  EXPECT_EQ(file_progress_line({"a", 0, 1, 3000, 1000, 1.0}),
            "[1/1] a  3.0 kB / 1.0 kB  100%  3.0 kB/s  0.0 s left");

  EXPECT_EQ(file_done_line({"onnx/tts.json", 0, 9, 45'600'000, 45'600'000, 14.2}),
            "[1/9] onnx/tts.json  45.6 MB in 14.2 s (3.2 MB/s)");
  EXPECT_EQ(file_done_line({"x", 0, 1, 10, 10, 0.0}), "[1/1] x  10 B in 0.0 s");
  EXPECT_EQ(listing_line(1), "Downloading 1 file");
  EXPECT_EQ(listing_line(9), "Downloading 9 files");
  EXPECT_EQ(summary_line(9, 123'400'000, 42), "Downloaded 9 files, 123.4 MB in 42.0 s");
}

// A display on a clock that only moves when the test says, recording what it shows.
struct Recorder {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> shown; // "line: ..." / "status: ..."

  DownloadDisplay display(bool with_status, DisplayOptions options = {}) {
    DisplaySink sink;
    sink.line = [this](const std::string &t) { shown.push_back("line: " + t); };
    if (with_status)
      sink.status = [this](const std::string &t) { shown.push_back("status: " + t); };
    return DownloadDisplay(sink, options, [this] { return now; });
  }
};

hub::DownloadEvent event(Kind kind, std::size_t index = 0, std::uint64_t done = 0,
                         std::optional<std::uint64_t> total = std::nullopt) {
  auto e = hub::DownloadEvent::of(kind);
  e.file = "f" + std::to_string(index);
  e.file_index = index;
  e.file_count = 2;
  e.bytes_done = done;
  e.bytes_total = total;
  return e;
}

hub::DownloadEvent end(bool ok) {
  auto e = hub::DownloadEvent::of(Kind::End);
  e.ok = ok;
  return e;
}

TEST(DownloadDisplay, StatusLineIsRedrawnAtMostTenTimesASecondAndFinishedFilesStay) {
  Recorder r;
  auto show = r.display(true);
  EXPECT_TRUE(show(event(Kind::Begin)));
  show(event(Kind::Listing));
  show(event(Kind::FileProgress, 0, 0, 2000));
  r.now += 50ms;
  show(event(Kind::FileProgress, 0, 500, 2000)); // too soon after the first draw
  r.now += 450ms;
  show(event(Kind::FileProgress, 0, 1000, 2000));
  r.now += 500ms;
  show(event(Kind::FileDone, 0, 2000, 2000));
  show(event(Kind::FileProgress, 1, 0)); // a new file is drawn at once
  r.now += 1s;
  show(event(Kind::FileDone, 1, 5000, 5000));
  show(end(true));
  const std::vector<std::string> expected = {
      "line: Downloading 2 files",
      "status: [1/2] f0  0 B / 2.0 kB  0%",
      "status: [1/2] f0  1.0 kB / 2.0 kB  50%  2.0 kB/s  0.5 s left",
      "status: ",
      "line: [1/2] f0  2.0 kB in 1.0 s (2.0 kB/s)",
      "status: [2/2] f1  0 B",
      "status: ",
      "line: [2/2] f1  5.0 kB in 1.0 s (5.0 kB/s)",
      "line: Downloaded 2 files, 7.0 kB in 2.0 s",
  };
  EXPECT_EQ(r.shown, expected);
}

TEST(DownloadDisplay, PlainFormShowsOneLinePerFileAndTheLogFormAddsLinesEveryFewSeconds) {
  struct Case {
    const char *name;
    DisplayOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain",
       {},
       {"line: Downloading 2 files", "line: [1/2] f0  9.0 kB in 9.0 s (1.0 kB/s)",
        "line: Downloaded 1 file, 9.0 kB in 9.0 s"}},
      {"log every 4 s",
       {100ms, 4000ms},
       {"line: Downloading 2 files", "line: [1/2] f0  4.0 kB  1.0 kB/s",
        "line: [1/2] f0  8.0 kB  1.0 kB/s", "line: [1/2] f0  9.0 kB in 9.0 s (1.0 kB/s)",
        "line: Downloaded 1 file, 9.0 kB in 9.0 s"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto show = r.display(false, c.options);
    show(event(Kind::Begin));
    for (int s = 0; s < 9; ++s) { // the hub did not announce the size
      show(event(Kind::FileProgress, 0, 1000u * s));
      r.now += 1s;
    }
    show(event(Kind::FileDone, 0, 9000, 9000));
    show(end(true));
    EXPECT_EQ(r.shown, c.expected);
  }
}

TEST(DownloadDisplay, AFailedDownloadClearsTheStatusLineAndClaimsNothing) {
  Recorder r;
  auto show = r.display(true);
  show(event(Kind::Begin));
  show(event(Kind::FileProgress, 0, 10, 100));
  show(end(false));
  EXPECT_EQ(r.shown.back(), "status: ");
  for (const auto &s : r.shown)
    EXPECT_EQ(s.find("Downloaded"), std::string::npos) << s;
  // A second download through the same display starts its counts afresh.
  r.shown.clear();
  show(event(Kind::Begin));
  show(event(Kind::FileDone, 1, 7, 7));
  show(end(true));
  EXPECT_EQ(r.shown.front(), "line: [2/2] f1  7 B in 0.0 s");
  EXPECT_EQ(r.shown.back(), "line: Downloaded 1 file, 7 B in 0.0 s");
}

TEST(TerminalOrPlainDisplay, TheTerminalFormRedrawsInPlaceAndNeverWraps) {
  std::string out;
  auto write = [&out](const std::string &t) { out += t; };
  auto terminal = terminal_or_plain_display(true, write, [] { return 16; });
  terminal(event(Kind::Begin));
  terminal(event(Kind::FileProgress, 0, 0, 2000));
  terminal(event(Kind::FileDone, 0, 2000, 2000));
  EXPECT_EQ(out, "\r\x1b[KDownloading 2 files\n"
                 "\r\x1b[K[1/2] f0  0 B /\r\x1b[K"
                 "\r\x1b[K[1/2] f0  2.0 kB in 0.0 s\n");

  out.clear();
  auto plain = terminal_or_plain_display(false, write, [] { return 16; });
  plain(event(Kind::Begin));
  plain(event(Kind::FileProgress, 0, 0, 2000));
  plain(event(Kind::FileDone, 0, 2000, 2000));
  EXPECT_EQ(out, "Downloading 2 files\n[1/2] f0  2.0 kB in 0.0 s\n");
}

} // namespace
} // namespace sorrely::progress
