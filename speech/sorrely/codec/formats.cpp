#include "sorrely/codec/formats.h"

#include <algorithm>

namespace sorrely::codec {
namespace {

struct Entry {
  Format format;
  std::string_view name;
};

constexpr Entry kNames[] = {
    {Format::kWav, "wav"}, {Format::kFlac, "flac"}, {Format::kOgg, "ogg"},
    {Format::kMp3, "mp3"}, {Format::kOpus, "opus"}, {Format::kPcm, "pcm"},
};

// The rates of MPEG-1, 2 and 2.5. libsndfile's format check passes any rate for MP3 (LAME would
// then resample on its own), so the list is ours.
constexpr int kMpegRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

bool mp3_takes(int rate) {
  return std::find(std::begin(kMpegRates), std::end(kMpegRates), rate) != std::end(kMpegRates);
}

} // namespace

std::string_view format_name(Format format) {
  for (const Entry &e : kNames) {
    if (e.format == format)
      return e.name;
  }
  return {};
}

std::optional<Format> format_named(std::string_view name) {
  for (const Entry &e : kNames) {
    if (e.name == name)
      return e.format;
  }
  return std::nullopt;
}

int output_rate(Format format, int source_rate) {
  switch (format) {
  case Format::kOpus:
    return kOpusRate;
  case Format::kPcm:
    return kPcmRate;
  case Format::kMp3:
    // The models of the catalogue speak at 44.1 kHz, an MPEG-1 rate, so nothing is resampled
    // for them. A model at a rate MPEG lacks is resampled to 44.1 kHz, or 48 kHz above that.
    if (mp3_takes(source_rate))
      return source_rate;
    return source_rate > 44100 ? 48000 : 44100;
  case Format::kWav:
  case Format::kFlac:
  case Format::kOgg:
    break;
  }
  return source_rate;
}

bool streams(Format format) { return format != Format::kFlac; }

} // namespace sorrely::codec
