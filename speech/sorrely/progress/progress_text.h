#pragma once

// The words and numbers of download progress as people read them: sizes in decimal units, rates,
// durations, and the lines for a file in progress, a finished file and the whole download.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sorrely::progress {

// "0 B", "999 B", "1.5 kB", "12.3 MB", "4.2 GB".
std::string format_bytes(std::uint64_t bytes);
// "850 B/s", "3.2 MB/s".
std::string format_rate(double bytes_per_second);
// Under a minute "4.2 s"; then "1:05", "12:00", "1:02:03".
std::string format_duration(double seconds);

// Where one file stands, as the lines below show it.
struct FileState {
  std::string file;
  std::size_t index = 0; // 0-based
  std::size_t count = 0;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total; // absent: the size was not announced
  double seconds = 0;                       // since the file started
};

// "[2/9] onnx/vocoder.onnx  12.3 MB / 45.6 MB  27%  3.2 MB/s  0:10 left"; without a total only
// the bytes and the rate; rate and time left appear once they can be measured.
std::string file_progress_line(const FileState &state);
// "[2/9] onnx/vocoder.onnx  45.6 MB in 14.2 s (3.2 MB/s)".
std::string file_done_line(const FileState &state);
// "Downloading 9 files".
std::string listing_line(std::size_t count);
// "Downloaded 9 files, 123.4 MB in 42.0 s".
std::string summary_line(std::size_t files, std::uint64_t bytes, double seconds);

} // namespace sorrely::progress
