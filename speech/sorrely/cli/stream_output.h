#pragma once

// Speech that leaves as it is made: `tts -o -` (and --raw) writes each chunk as soon as the
// engine has it, and `say` starts playing after the first chunk while the rest is synthesised.

#include <cstdio>
#include <string>

#include "sorrely/core/tts.h"

namespace sorrely::cli {

class AudioPlayer;

// With `progress_out`, the verbose lines of a synthesis go there (as for a whole synthesis).
struct StreamRun {
  const TTS &tts;
  const std::string &text;
  const Style &style;
  SynthesisOptions options;
  std::FILE *progress_out = nullptr;
};

// Writes the speech to `out` chunk by chunk: a WAV stream whose header gives no sizes (as
// streaming players expect), or with `raw` bare 16-bit little-endian mono PCM. Flushed after
// each chunk. Throws RuntimeError when `out` refuses the bytes (a reader that went away), after
// which no further chunk is synthesised.
StreamSummary stream_to_file(const StreamRun &run, std::FILE *out, bool raw);

struct PlaybackReport {
  StreamSummary summary;
  double first_sound = 0; // seconds from the start of synthesis until the first chunk played
  double total = 0;       // seconds from the start of synthesis until playback ended
  // The least time, over the chunks after the first, between a chunk being ready and playback
  // needing it; negative when playback had to wait (a gap was heard).
  double margin = 0;
};

// Plays the speech as it is made: the first chunk starts playing as soon as it is ready, the
// others are synthesised meanwhile and queued behind it. Returns once everything has played.
PlaybackReport stream_to_player(const StreamRun &run, AudioPlayer &player);

} // namespace sorrely::cli
