/*
 * Estimates how much memory a synthesis will hold and keeps the shared count of what has been
 * taken. The estimate functions turn seconds of audio into samples and samples into bytes;
 * try_take reserves such a number and returns a handle whose destruction gives it back. The count
 * is a shared atomic, so reservations from several threads need no lock. The remaining functions
 * supply a default total and read one from text.
 */
#include "sorrely/server/api/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "sorrely/text/utf8.h"

namespace sorrely::server {
namespace {

constexpr std::uint64_t kWholeAnswerBytesPerSample = 6;
constexpr std::uint64_t kBatchBytesPerSample = 11;
// A chunk's waveform while it is made and joined (4 bytes a sample, twice) and its 16-bit copy.
constexpr std::uint64_t kStreamChunkBytesPerSample = 10;

// Gives its bytes back on destruction. It co-owns the counter, so it may outlive the MemoryBudget,
// and it cannot be copied, as each copy would subtract the same bytes again.
class Share {
public:
  Share(std::shared_ptr<std::atomic<std::uint64_t>> in_use, std::uint64_t bytes)
      : in_use_(std::move(in_use)), bytes_(bytes) {}
  ~Share() { *in_use_ -= bytes_; }
  Share(const Share &) = delete;
  Share &operator=(const Share &) = delete;

private:
  std::shared_ptr<std::atomic<std::uint64_t>> in_use_;
  std::uint64_t bytes_;
};

// Rounds up, so a fraction of a sample counts as a whole one; negative durations count as zero.
std::uint64_t samples_of(double seconds, int sample_rate) {
  return static_cast<std::uint64_t>(std::ceil(std::max(0.0, seconds) * sample_rate));
}

// The resampler's share: the clamped input and the output.
std::uint64_t resampling_bytes(double seconds, int sample_rate, int output_rate) {
  if (output_rate <= 0 || output_rate == sample_rate)
    return 0;
  return samples_of(seconds, sample_rate) * 4 + samples_of(seconds, output_rate) * 4;
}

} // namespace

std::shared_ptr<const void> MemoryBudget::try_take(std::uint64_t bytes) {
  std::uint64_t now = in_use_->load();
  // A failed exchange reloads `now`, so the limit is checked again against the current count. With
  // a total of 100 and nothing in use, 150 is granted; a further 1 is then refused, since 151
  // exceeds 100.
  do {
    if (now != 0 && now + bytes > total_.load())
      return nullptr;
  } while (!in_use_->compare_exchange_weak(now, now + bytes));
  return std::make_shared<const Share>(in_use_, bytes);
}

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0)
    return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  std::string s;
  for (const char c : text) {
    // Spaces are dropped wherever they stand, so "1 024 K" reads as "1024k".
    if (c != ' ')
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::size_t digits = 0;
  bool point = false;
  // Stops at a second point, which leaves it in the unit: "1.2.3" splits into "1.2" and ".3" and
  // is refused.
  while (digits < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[digits])) || (s[digits] == '.' && !point))) {
    point = point || s[digits] == '.';
    ++digits;
  }
  if (digits == 0 || digits > 20 || s.substr(0, digits) == ".")
    return std::nullopt;
  std::string unit = s.substr(digits);
  if (unit.size() >= 2 && unit.substr(unit.size() - 2) == "ib")
    unit.resize(unit.size() - 2);
  else if (!unit.empty() && unit.back() == 'b')
    unit.pop_back();
  double scale = 1;
  if (unit == "k")
    scale = 1024.0;
  else if (unit == "m")
    scale = 1024.0 * 1024;
  else if (unit == "g")
    scale = 1024.0 * 1024 * 1024;
  else if (unit == "t")
    scale = 1024.0 * 1024 * 1024 * 1024;
  else if (!unit.empty())
    return std::nullopt;
  const double value = std::stod(s.substr(0, digits)) * scale;
  // The upper bound lies below 2^64 (about 1.845e19), so the cast stays in range. "0.5" is
  // refused, while "0.5K" gives 512.
  if (!(value >= 1) || value > 1.8e19)
    return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Ten seconds at 44100 Hz are 441000 samples, or 2646000 bytes; resampling to 24000 Hz adds
// 1764000 for the input and 960000 for the output.
std::uint64_t whole_answer_bytes(const WorkEstimate &work, int sample_rate, int output_rate) {
  const double seconds = work.total_seconds();
  return samples_of(seconds, sample_rate) * kWholeAnswerBytesPerSample +
         resampling_bytes(seconds, sample_rate, output_rate);
}

std::uint64_t batch_answer_bytes(const WorkEstimate &work, int sample_rate) {
  return samples_of(work.total_seconds(), sample_rate) * kBatchBytesPerSample;
}

std::uint64_t stream_answer_bytes(const SynthesisPlan &plan, double speed, int sample_rate,
                                  std::uint64_t window_bytes, int output_rate) {
  // Chunks are made in turn, so the longest one sets the estimate rather than their sum. The
  // silence is shared evenly over the gaps: 1 second among three chunks adds 0.5. A single chunk
  // has no gap, and skipping it avoids a division by zero.
  double longest = 0;
  for (const auto &chunk : plan.chunks)
    longest = std::max(longest, max_chunk_speech_seconds(utf8::length(chunk), speed));
  // Each piece carries the silence after its chunk.
  if (plan.chunks.size() > 1)
    longest += plan.work.silence_seconds / static_cast<double>(plan.chunks.size() - 1);
  return samples_of(longest, sample_rate) * kStreamChunkBytesPerSample +
         resampling_bytes(longest, sample_rate, output_rate) + window_bytes;
}

} // namespace sorrely::server
