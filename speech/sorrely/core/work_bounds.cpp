/*
 * Bounds the audio a synthesis may produce before any is made, and refuses requests above a limit.
 * Estimates are built per text from its chunks, can be summed over a batch, and are then checked
 * against the limit in seconds.
 */
#include "sorrely/core/work_bounds.h"

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/core/format.h"
#include "sorrely/text/utf8.h"

namespace sorrely {

// Speed divides the fixed allowance as well: 100 characters give 20.5 s at speed 1 and 10.25 s at
// speed 2.
double max_chunk_speech_seconds(std::size_t characters, double speed) {
  return (kMaxSpeechSecondsPerCharacter * static_cast<double>(characters) +
          kMaxSpeechSecondsPerChunk) /
         speed;
}

WorkEstimate estimate_work(const std::vector<std::string> &chunks, double speed,
                           double silence_seconds) {
  WorkEstimate estimate;
  estimate.chunks = chunks.size();
  for (const auto &chunk : chunks) {
    estimate.speech_seconds += max_chunk_speech_seconds(utf8::length(chunk), speed);
  }
  // Silence lies between chunks, so three need two gaps. The guard also keeps the unsigned size()
  // - 1 from wrapping when there are none.
  if (chunks.size() > 1) {
    estimate.silence_seconds = silence_seconds * static_cast<double>(chunks.size() - 1);
  }
  return estimate;
}

WorkEstimate &operator+=(WorkEstimate &a, const WorkEstimate &b) {
  a.chunks += b.chunks;
  a.speech_seconds += b.speech_seconds;
  a.silence_seconds += b.silence_seconds;
  return a;
}

void check_work(const WorkEstimate &estimate, double limit_seconds, const std::string &what) {
  // Written so that a NaN from a caller's arithmetic is refused too.
  if (estimate.total_seconds() <= limit_seconds)
    return;
  throw WorkLimitError(fmt::format(
      "{} asks for up to {} of audio ({} chunk(s): up to {} of speech and {} of silence between "
      "them); the limit is {}. Use a shorter text, a shorter silence or longer chunks.",
      what, format_duration(estimate.total_seconds()), estimate.chunks,
      format_duration(estimate.speech_seconds), format_duration(estimate.silence_seconds),
      format_duration(limit_seconds)));
}

} // namespace sorrely
