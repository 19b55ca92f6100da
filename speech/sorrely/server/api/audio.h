#pragma once

// Encoding of the engine's waveform into the audio files the server answers with: WAV (16-bit
// PCM), FLAC (16-bit) and Ogg Vorbis, all written by libsndfile in memory at the engine's own
// rate. Formats libsndfile cannot write at that rate (MP3, AAC, Opus at 44.1 kHz) are refused
// rather than replaced, so a client can notice and fall back.

#include <optional>
#include <string>
#include <vector>

#include "sorrely/base/errors.h"
#include "sorrely/base/tensor.h"

namespace sorrely::server {

// In the order used by error messages.
inline const std::vector<std::string> SUPPORTED_FORMATS = {"wav", "flac", "ogg"};

// A format name that is not one of SUPPORTED_FORMATS; keeps the name as the caller gave it.
class UnsupportedAudioFormat : public ValueError {
public:
  explicit UnsupportedAudioFormat(std::string format);
  const std::string &format() const { return format_; }

private:
  std::string format_;
};

// Absent or empty gives "wav"; otherwise lower-cased and trimmed, then it must be a supported name.
std::string coerce_response_format(const std::optional<std::string> &value);

// The media type of an exact format name ("audio/wav", "audio/flac", "audio/ogg").
const std::string &format_to_mime(const std::string &fmt);

// The bytes of a complete one-channel file. `wav` is [N] or [1, N]. Throws
// UnsupportedAudioFormat for an inexact name and RuntimeError when libsndfile fails.
std::string encode_audio(const FloatTensor &wav, int sample_rate, const std::string &fmt);

// Samples along the last axis divided by the rate.
double duration_seconds(const FloatTensor &wav, int sample_rate);

} // namespace sorrely::server
