#pragma once

// Independent decoders from Debian (mpg123, opusdec, sox) run on encoded bytes, and the audio
// comparisons the codec tests make with what they give back.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sorrely/codec/formats.h"

namespace sorrely::codec::test {

struct Audio {
  int rate = 0;
  std::vector<float> samples;
};

// Decodes `bytes` of `format` with a program that shares no code with the encoder: mpg123 for
// mp3 (which honours LAME's info frame: gapless), opusdec for opus (which drops the pre-skip),
// sox for ogg, flac, wav and raw pcm (16-bit little-endian mono at kPcmRate). Decoding happens in
// `dir`. Fails the test (ADD_FAILURE) and gives nothing when the decoder fails.
Audio decode_independently(Format format, const std::string &bytes,
                           const std::filesystem::path &dir);

// `samples` at `rate` resampled to `to` by sox's own resampler (not the one under test).
std::vector<float> resample_with_sox(std::span<const float> samples, int rate, int to,
                                     const std::filesystem::path &dir);

// The floor of the normalised correlation between decoded audio and the samples encoded, per
// format: a margin under what these encoders reach on the tests' signals (measured: wav, flac
// and pcm 1 - 1e-8; mp3 at 96 kbit/s 0.9999 and more; Vorbis 0.998 to 0.9997; Opus at 32 kbit/s
// 0.990 to 0.994).
double min_correlation(Format format);

// Decoded Opus lines up with its input within this many samples at 48 kHz (its pre-skip leaves
// the audio a sample or two early).
inline constexpr int kOpusMaxLag = 2;

// Where two byte strings first differ, for failure messages (bytes are too long to print).
std::string first_difference(const std::string &a, const std::string &b);

// The best normalised correlation of `test` against `reference` for lags (samples by which test
// is late) in [min_lag, max_lag], over the samples both hold.
struct Match {
  int lag = 0;
  double correlation = -1;
};
Match best_match(std::span<const float> reference, std::span<const float> test, int min_lag,
                 int max_lag);

// Speech-like test audio with structure at every scale: a rising chirp and two tones, shaped by
// a syllable-rate envelope, with a pause in the middle.
std::vector<float> structured_signal(std::size_t count, int rate);

} // namespace sorrely::codec::test
