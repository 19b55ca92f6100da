/*
 * Encodes float samples as 16-bit PCM in memory and builds the WAV header that goes before them.
 * Each append opens a short-lived libsndfile handle over a small adapter, whose write callback
 * adds the converted bytes to the caller's string, and closes it again. Nothing is kept between
 * calls, so pieces can be appended one after another.
 */
#include "sorrely/core/pcm_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <sndfile.h>

#include "sorrely/base/errors.h"

namespace sorrely {
namespace {

// Shifting out the low byte first gives little-endian order whatever the host's own byte order.
void put_u16(std::string &out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string &out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// libsndfile writes headerless PCM through this, so that the sample conversion is its own.
struct AppendOnly {
  std::string *out;
  // Counts bytes written through this adapter, not the string's size, so libsndfile sees a file
  // starting at 0 even when the string already holds data.
  sf_count_t pos = 0;

  static sf_count_t length(void *self) { return static_cast<AppendOnly *>(self)->pos; }
  static sf_count_t seek(sf_count_t offset, int whence, void *self) {
    auto *f = static_cast<AppendOnly *>(self);
    // A raw file is never rewound; only the position queries are answered.
    if ((whence == SEEK_CUR && offset == 0) || (whence == SEEK_SET && offset == f->pos) ||
        (whence == SEEK_END && offset == 0)) {
      return f->pos;
    }
    return -1;
  }
  static sf_count_t read(void *, sf_count_t, void *) { return 0; }
  static sf_count_t write(const void *ptr, sf_count_t count, void *self) {
    auto *f = static_cast<AppendOnly *>(self);
    if (count <= 0)
      return 0;
    f->out->append(static_cast<const char *>(ptr), static_cast<std::size_t>(count));
    f->pos += count;
    return count;
  }
  static sf_count_t tell(void *self) { return static_cast<AppendOnly *>(self)->pos; }
};

constexpr sf_count_t kFramesPerWrite = 4096;

} // namespace

std::string streaming_wav_header(int sample_rate) {
  constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  std::string h;
  h.reserve(44);
  h += "RIFF";
  put_u32(h, kUnknown);
  h += "WAVEfmt ";
  put_u32(h, 16);       // fmt chunk size
  put_u16(h, 1);        // PCM
  put_u16(h, 1);        // one channel
  put_u32(h, rate);     // frames per second
  // Two bytes per mono frame: a rate of 44100 gives 88200.
  put_u32(h, rate * 2); // bytes per second
  put_u16(h, 2);        // bytes per frame
  put_u16(h, 16);       // bits per sample
  h += "data";
  put_u32(h, kUnknown);
  return h;
}

void append_pcm16(std::string &out, std::span<const float> samples, std::size_t silence) {
  if (!samples.empty()) {
    AppendOnly file{&out};
    SF_VIRTUAL_IO io{&AppendOnly::length, &AppendOnly::seek, &AppendOnly::read, &AppendOnly::write,
                     &AppendOnly::tell};
    SF_INFO info{};
    info.samplerate = 8000; // a raw file carries no rate; any valid one does
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    SNDFILE *sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    // Without a handle, the reason for a failed open is read by passing null.
    if (sf == nullptr)
      throw RuntimeError(fmt::format("cannot encode 16-bit PCM: {}", sf_strerror(nullptr)));
    sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto frames = static_cast<sf_count_t>(samples.size());
    sf_count_t written = 0;
    while (written < frames) {
      const sf_count_t piece = std::min(kFramesPerWrite, frames - written);
      // A short write ends the loop with written below frames, which the check after it turns into
      // an error.
      if (sf_writef_float(sf, samples.data() + written, piece) != piece)
        break;
      written += piece;
    }
    // The message is copied before sf_close, since the handle is gone afterwards.
    const std::string error = written == frames ? "" : sf_strerror(sf);
    sf_close(sf);
    if (!error.empty())
      throw RuntimeError(fmt::format("cannot encode 16-bit PCM: {}", error));
  }
  // Two zero bytes per sample; this also runs when samples is empty, so a call can add silence
  // alone.
  out.append(silence * 2, '\0');
}

} // namespace sorrely
