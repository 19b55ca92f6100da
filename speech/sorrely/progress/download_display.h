#pragma once

// Shows a model download's progress events (hub::DownloadEvent) to a person: on a terminal as one
// status line that is redrawn in place, elsewhere (a file, a pipe, a log) as plain lines. It only
// decides what to say and when; where the text goes is the sink's business.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sorrely/config/hub.h"
#include "sorrely/progress/progress_text.h"

namespace sorrely::progress {

struct DisplaySink {
  // A finished line (without a line break).
  std::function<void(const std::string &)> line;
  // Replaces the status line in place; an empty text clears it. Empty function: no status line
  // (the plain form).
  std::function<void(const std::string &)> status;
};

struct DisplayOptions {
  // The least time between two redraws of the status line.
  std::chrono::milliseconds status_interval{100};
  // When set, a line for the file in progress at most this often (the log form); the first comes
  // one interval after the file started.
  std::optional<std::chrono::milliseconds> line_interval;
};

class DownloadDisplay {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DownloadDisplay(DisplaySink sink, DisplayOptions options = {},
                           Clock clock = std::chrono::steady_clock::now);

  // Shows what the event calls for. It never stops a download: always true.
  bool operator()(const hub::DownloadEvent &event);

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  double seconds_since(TimePoint start) const;
  FileState state_of(const hub::DownloadEvent &event) const;
  void clear_status();

  DisplaySink sink_;
  DisplayOptions options_;
  Clock clock_;

  TimePoint begin_{};
  bool announced_ = false;          // the listing line is out
  std::optional<std::size_t> file_; // index of the file in progress
  TimePoint file_start_{};
  std::optional<TimePoint> last_status_; // absent: the file's status is not drawn yet
  TimePoint last_line_{};
  bool status_shown_ = false;
  std::size_t files_done_ = 0;
  std::uint64_t bytes_done_ = 0;
};

// The form for a command line's standard error: the status line when `terminal`, plain lines
// otherwise. `write` gets raw text (carriage returns and erase-line codes included); `columns`
// says how wide the terminal is now (0: unknown), so that a status line never wraps.
DownloadDisplay terminal_or_plain_display(bool terminal,
                                          std::function<void(const std::string &)> write,
                                          std::function<int()> columns = {});

} // namespace sorrely::progress
