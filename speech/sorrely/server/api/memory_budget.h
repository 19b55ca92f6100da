#pragma once

// The server-wide bound on the memory of accepted syntheses. Each synthesis keeps its waveform
// (and, until it is written, its encoded answer) in memory, and each is bounded on its own; the
// budget bounds them together. Before a synthesis starts, its memory is estimated from the same
// upper bound of its audio that the work limits use, and a share of the budget is taken for it
// until its answer has been written; one that does not fit beside those in progress is refused
// (503 with Retry-After) and nothing of it starts. A synthesis alone always fits: its own work
// limit bounds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "sorrely/core/tts.h"

namespace sorrely::server {

class MemoryBudget {
public:
  explicit MemoryBudget(std::uint64_t total_bytes) : total_(total_bytes) {}

  std::uint64_t total() const { return total_.load(); }
  void set_total(std::uint64_t bytes) { total_ = bytes; }
  std::uint64_t in_use() const { return in_use_->load(); }

  // A share of `bytes`, given back when the last copy of the result is dropped; null when it does
  // not fit beside the shares taken (and something is taken).
  std::shared_ptr<const void> try_take(std::uint64_t bytes);

private:
  std::atomic<std::uint64_t> total_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_use_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Half of the machine's physical memory (1 GiB when it cannot be read).
std::uint64_t default_memory_budget();

// "512M", "8G", "1.5G", "1073741824": a number of bytes, with an optional K, M, G or T (powers of
// 1024, an optional "iB" or "B" after them, any case). Nothing for anything else or for zero.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// What the budget counts for each kind of synthesis, from its plan: the whole answer holds the
// waveform and its file (6 bytes per sample of the estimate); a batch every item's file as
// base64 too (11); a stream its largest chunk and the window between synthesis and connection.
// An answer resampled to another `output_rate` on the way (Ogg Opus, 24 kHz PCM) also holds the
// samples clamped for the resampler (4 bytes a sample) and resampled (4 a sample at its rate);
// no encoded file is larger than 16-bit PCM at the model's rate.
std::uint64_t whole_answer_bytes(const WorkEstimate &work, int sample_rate, int output_rate = 0);
std::uint64_t batch_answer_bytes(const WorkEstimate &work, int sample_rate);
std::uint64_t stream_answer_bytes(const SynthesisPlan &plan, double speed, int sample_rate,
                                  std::uint64_t window_bytes, int output_rate = 0);

} // namespace sorrely::server
