#pragma once

// The audio formats the engine's waveform can be answered in, and what each file carries: its
// sample rate (some formats are resampled) and whether it can be sent piece by piece while the
// speech is still being made.
//
//   name  | container and samples                          | rate
//   wav   | RIFF/WAVE, 16-bit PCM                          | the engine's
//   flac  | FLAC, 16-bit                                   | the engine's
//   ogg   | Ogg Vorbis (libsndfile's default quality)      | the engine's
//   mp3   | MPEG-1 Layer III, 96 kbit/s constant (LAME)    | the engine's (another MPEG rate only
//         |                                                | when MPEG has no such rate)
//   opus  | Ogg Opus, about 32 kbit/s variable             | 48 kHz (the Ogg Opus encoder takes
//         |                                                | 8, 12, 16, 24 and 48 kHz only)
//   pcm   | raw 16-bit little-endian mono, no header       | 24 kHz, the rate clients of this
//         |                                                | raw form expect
//
// Every format but flac streams: the Ogg formats page by page, mp3 frame by frame, pcm and wav
// (a header with unknown sizes) sample by sample. FLAC writes its stream information at the
// front once the length is known, so it is only whole.

#include <optional>
#include <string_view>

namespace sorrely::codec {

enum class Format { kWav, kFlac, kOgg, kMp3, kOpus, kPcm };

// Every format, in the order of the table above.
inline constexpr Format kAllFormats[] = {Format::kWav, Format::kFlac, Format::kOgg,
                                         Format::kMp3, Format::kOpus, Format::kPcm};

inline constexpr int kOpusRate = 48000;
inline constexpr int kPcmRate = 24000;

// "wav", "flac", "ogg", "mp3", "opus", "pcm".
std::string_view format_name(Format format);

// The format of an exact name (no case folding or trimming; that is the caller's rule).
std::optional<Format> format_named(std::string_view name);

// The sample rate of the bytes made from audio at `source_rate` Hz (positive).
int output_rate(Format format, int source_rate);

// Whether make_stream_encoder takes the format.
bool streams(Format format);

} // namespace sorrely::codec
