#pragma once

// Whole audio files of the engine's waveform, in any Format (formats.h says what each holds).

#include <span>
#include <string>

#include "sorrely/codec/formats.h"

namespace sorrely::codec {

// The bytes of a complete one-channel file of `samples` made at `source_rate` Hz, resampled to
// the format's rate where it has its own (opus, pcm). Samples beyond full scale are clamped.
// The MP3 file starts with LAME's info frame, which tells decoders its exact length and lets
// them drop the encoder's delay and padding. ValueError for a rate that is not positive,
// RuntimeError when an encoder or libsoxr fails.
std::string encode(std::span<const float> samples, int source_rate, Format format);

} // namespace sorrely::codec
