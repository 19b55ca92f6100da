#include "sorrely/progress/download_display.h"

#include <utility>

namespace sorrely::progress {

using Kind = hub::DownloadEvent::Kind;

DownloadDisplay::DownloadDisplay(DisplaySink sink, DisplayOptions options, Clock clock)
    : sink_(std::move(sink)), options_(options), clock_(std::move(clock)) {}

double DownloadDisplay::seconds_since(TimePoint start) const {
  return std::chrono::duration<double>(clock_() - start).count();
}

FileState DownloadDisplay::state_of(const hub::DownloadEvent &e) const {
  FileState s;
  s.file = e.file;
  s.index = e.file_index;
  s.count = e.file_count;
  s.bytes_done = e.bytes_done;
  s.bytes_total = e.bytes_total;
  s.seconds = seconds_since(file_start_);
  return s;
}

void DownloadDisplay::clear_status() {
  if (status_shown_ && sink_.status)
    sink_.status("");
  status_shown_ = false;
}

bool DownloadDisplay::operator()(const hub::DownloadEvent &e) {
  const TimePoint now = clock_();
  switch (e.kind) {
  case Kind::Begin:
    begin_ = now;
    announced_ = false;
    file_.reset();
    files_done_ = 0;
    bytes_done_ = 0;
    break;
  case Kind::Waiting:
  case Kind::Listing:
    break;
  case Kind::FileProgress: {
    if (!announced_) {
      sink_.line(listing_line(e.file_count));
      announced_ = true;
    }
    if (file_ != e.file_index) {
      file_ = e.file_index;
      file_start_ = last_line_ = now;
      last_status_.reset();
    }
    if (sink_.status && (!last_status_ || now - *last_status_ >= options_.status_interval)) {
      sink_.status(file_progress_line(state_of(e)));
      status_shown_ = true;
      last_status_ = now;
    }
    if (options_.line_interval && now - last_line_ >= *options_.line_interval) {
      clear_status();
      sink_.line(file_progress_line(state_of(e)));
      last_line_ = now;
    }
    break;
  }
  case Kind::FileDone:
    if (file_ != e.file_index) // a file with no progress event before it
      file_start_ = now;
    clear_status();
    sink_.line(file_done_line(state_of(e)));
    file_.reset();
    ++files_done_;
    bytes_done_ += e.bytes_done;
    break;
  case Kind::End:
    clear_status();
    if (e.ok)
      sink_.line(summary_line(files_done_, bytes_done_, seconds_since(begin_)));
    break;
  }
  return true;
}

namespace {

// The text's first `width` characters, counting a UTF-8 sequence as one character.
std::string fit(const std::string &text, int width) {
  if (width <= 0)
    return text;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue; // a continuation byte
    if (chars == static_cast<std::size_t>(width))
      return text.substr(0, i);
    ++chars;
  }
  return text;
}

} // namespace

DownloadDisplay terminal_or_plain_display(bool terminal,
                                          std::function<void(const std::string &)> write,
                                          std::function<int()> columns) {
  DisplaySink sink;
  if (!terminal) {
    sink.line = [write](const std::string &text) { write(text + "\n"); };
    return DownloadDisplay(std::move(sink));
  }
  // "\r" returns to the line's start, "\x1b[K" erases what an older, longer text left there. One
  // column stays free: writing into the last one makes some terminals wrap at once.
  const auto width = [columns] { return columns ? columns() - 1 : 0; };
  sink.line = [write](const std::string &text) { write("\r\x1b[K" + text + "\n"); };
  sink.status = [write, width](const std::string &text) { write("\r\x1b[K" + fit(text, width())); };
  return DownloadDisplay(std::move(sink));
}

} // namespace sorrely::progress
