#pragma once

// How much audio a synthesis asks for, known before any of it is made, the limits that keep one
// request from taking the machine's memory, and the errors that end a synthesis early. A synthesis
// keeps its whole waveform in memory (4 bytes per sample, twice over while the chunks are joined),
// so audio time is memory: at 44.1 kHz one hour of audio peaks at about 1.3 GB.
//
// The estimate is the silence between the chunks plus an upper bound of the speech of each chunk,
// far above ordinary speech (about 0.07 s per character). While synthesising, each chunk may only
// take what is left of the limit, so a model that speaks slower than the estimate cannot go past
// it either.

#include <cstddef>
#include <string>
#include <vector>

#include "sorrely/base/errors.h"

namespace sorrely {

// The two ways a synthesis is cut short on purpose, beside the engine's kinds of error.
class WorkLimitError : public ValueError { // asks for more audio than one request may have
public:
  using ValueError::ValueError;
};

class CancelledError : public Error { // stopped on its caller's request (the client went away)
public:
  using Error::Error;
};

// Speech allowed for one chunk at speed 1.0 (faster speech divides it): this much per character
// (code point) plus a fixed allowance that covers the shortest chunks.
inline constexpr double kMaxSpeechSecondsPerCharacter = 0.2;
inline constexpr double kMaxSpeechSecondsPerChunk = 0.5;
// The most audio one synthesis (one text, or one item of a batch) may ask for. A text of
// MAX_TEXT_LENGTH characters in ordinary sentences with the default settings is estimated at
// about 5.4 hours.
inline constexpr double kMaxAudioSeconds = 6 * 3600.0;
// The most audio all the items of one batch may ask for together.
inline constexpr double kMaxBatchAudioSeconds = 6 * 3600.0;

struct WorkEstimate {
  std::size_t chunks = 0;
  double speech_seconds = 0.0;  // upper bound
  double silence_seconds = 0.0; // between the chunks
  double total_seconds() const { return speech_seconds + silence_seconds; }
};

// The upper bound of the speech of one chunk of `characters` code points.
double max_chunk_speech_seconds(std::size_t characters, double speed);

// The chunks as the pipeline will synthesise them, at `speed`, joined by `silence_seconds`.
WorkEstimate estimate_work(const std::vector<std::string> &chunks, double speed,
                           double silence_seconds);

// Adds b to a (the estimate of several syntheses, such as the items of a batch).
WorkEstimate &operator+=(WorkEstimate &a, const WorkEstimate &b);

// Throws WorkLimitError when the estimate exceeds `limit_seconds`. `what` names what asked, as
// the message's subject ("the text", "the batch").
void check_work(const WorkEstimate &estimate, double limit_seconds, const std::string &what);

} // namespace sorrely
