/*
 * Decodes a WAV image held in memory into float samples, either interleaved or averaged to mono.
 * read_wav walks the chunks, has parse_fmt validate the format, then hands the first data chunk to
 * decode_samples, which picks a decoder for decode_run. The format must be known before the data,
 * since sample width and channel count size the output. Sizes claimed by the file are cut to the
 * bytes present before anything is read or allocated.
 */
#include "audio/wav_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "tessra/pcm16.h"

namespace fernwick::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the standard sub-format GUIDs (KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT);
// the first two bytes hold the format tag.
constexpr std::array<std::uint8_t, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// No bounds check here or in the two helpers below: callers must first make sure the bytes exist.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Widened before shifting, since a byte promoted to int could overflow into the sign bit at 24
  // places.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool id_at(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

// Accepts only formats that decode_samples can handle. The checks also guarantee a nonzero channel
// count and a width of 1 to 4 whole bytes, which read_wav relies on when it divides by them.
Result<WavFormat> parse_fmt(std::span<const std::uint8_t> body) {
  WavFormat format;
  if (body.size() < 16) {
    return Unexpected("fmt chunk too short (" + std::to_string(body.size()) + " bytes)");
  }
  std::uint16_t tag = u16_at(body, 0);
  format.channels = u16_at(body, 2);
  format.sample_rate = u32_at(body, 4);
  format.bits_per_sample = u16_at(body, 14);
  if (tag == kFormatExtensible) {
    // 40 is the 16 basic bytes, the 2-byte extension size and the 22-byte extension, so the reads
    // up to offset 39 below stay inside the body.
    if (body.size() < 40 || u16_at(body, 16) < 22) {
      return Unexpected("extensible fmt chunk too short");
    }
    // Checked but not used for scaling: 24 valid bits in a 32-bit container are decoded as full
    // 32-bit samples, so 0x40000000 is still 0.5.
    const std::uint16_t valid_bits = u16_at(body, 18);
    if (valid_bits > format.bits_per_sample) {
      return Unexpected("extensible format claims " + std::to_string(valid_bits) +
                        " valid bits in " + std::to_string(format.bits_per_sample) +
                        "-bit samples");
    }
    if (!std::equal(kSubFormatTail.begin(), kSubFormatTail.end(), body.begin() + 26)) {
      return Unexpected("unsupported extensible sub-format");
    }
    // From here on an extensible file passes the same checks as a plain one with this tag.
    tag = u16_at(body, 24);
  }
  if (format.channels == 0) {
    return Unexpected("no channels");
  }
  const auto bits = format.bits_per_sample;
  if (tag == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    format.encoding = WavEncoding::Pcm;
  } else if (tag == kFormatFloat && bits == 32) {
    format.encoding = WavEncoding::Float;
  } else if (tag == kFormatPcm || tag == kFormatFloat) {
    return Unexpected("unsupported " + std::to_string(bits) + "-bit " +
                      (tag == kFormatPcm ? "integer" : "float") + " samples");
  } else {
    return Unexpected("unsupported format tag " + std::to_string(tag));
  }
  return format;
}

// Unsigned with its midpoint at 128: 192 gives 64 / 128 = 0.5, and 0 gives -1.
float pcm8(const std::uint8_t *s) {
  return static_cast<float>(static_cast<int>(s[0]) - 128) / 128.0f;
}
float pcm16(const std::uint8_t *s) {
  return tessra::pcm16_to_float(static_cast<std::int16_t>(s[0] | (s[1] << 8)));
}
float pcm24(const std::uint8_t *s) {
  // Assembled in the top three bytes so that the arithmetic shift extends the sign.
  const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(s[0]) << 8) |
                                           (static_cast<std::uint32_t>(s[1]) << 16) |
                                           (static_cast<std::uint32_t>(s[2]) << 24)) >>
                 8;
  // Divides by 2^23, so bytes 00 00 40 (0x400000) give 0.5.
  return static_cast<float>(v) / 8388608.0f;
}
float pcm32(const std::uint8_t *s) {
  // A double holds any 32-bit integer exactly, so rounding happens once, in the final cast to
  // float.
  return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32_at({s, 4}, 0))) /
                            2147483648.0);
}
float float32(const std::uint8_t *s) {
  // Assembling the bits by hand keeps the result independent of host byte order and of the
  // alignment of s.
  const std::uint32_t bits = u32_at({s, 4}, 0);
  float f = 0.0f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// `count` samples of which the first `whole` are complete in the file (the rest count as 0.0),
// summed in groups of `group` and divided by it.
template <float (*Decode)(const std::uint8_t *)>
void decode_run(const std::uint8_t *data, std::size_t width, std::size_t count, std::size_t whole,
                std::size_t group, std::span<float> out) {
  // Stops at whole, so out must arrive zeroed for a cut-off last sample to read as 0.0.
  if (group == 1) {
    for (std::size_t i = 0; i < whole; ++i)
      out[i] = Decode(data + i * width);
    return;
  }
  const auto divisor = static_cast<float>(group);
  for (std::size_t g = 0, i = 0; i < count; ++g, i += group) {
    // The last group may be short but is still divided by the full group size: a lone 0.9 in a
    // group of three gives 0.3.
    const std::size_t end = std::min(i + group, count);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j)
      sum += j < whole ? Decode(data + j * width) : 0.0f;
    out[g] = sum / divisor;
  }
}

void decode_samples(const std::uint8_t *data, const WavFormat &format, std::size_t count,
                    std::size_t whole, std::size_t group, std::span<float> out) {
  const std::size_t width = format.bits_per_sample / 8;
  // Must come before the switch, where 32-bit floats would otherwise be decoded as integers.
  if (format.encoding == WavEncoding::Float)
    return decode_run<float32>(data, width, count, whole, group, out);
  switch (format.bits_per_sample) {
  case 8:
    return decode_run<pcm8>(data, width, count, whole, group, out);
  case 16:
    return decode_run<pcm16>(data, width, count, whole, group, out);
  case 24:
    return decode_run<pcm24>(data, width, count, whole, group, out);
  default:
    return decode_run<pcm32>(data, width, count, whole, group, out);
  }
}

} // namespace

Result<WavAudio> read_wav(std::span<const std::uint8_t> bytes, WavLayout layout) {
  WavAudio r;
  // The length test comes first because id_at reads without checking.
  if (bytes.size() < 12 || !id_at(bytes, 0, "RIFF") || !id_at(bytes, 8, "WAVE")) {
    return Unexpected("not a RIFF/WAVE file");
  }
  // The RIFF size field is ignored: streaming writers leave it 0 or 0xFFFFFFFF.
  std::optional<WavFormat> format;
  std::size_t at = 12;
  while (true) {
    // at never exceeds the size, so this subtraction cannot wrap around.
    if (bytes.size() - at < 8) {
      return Unexpected(format ? "no data chunk" : "no fmt chunk");
    }
    const std::size_t declared = u32_at(bytes, at + 4);
    const std::size_t body_start = at + 8;
    // A chunk may claim up to 4 GB; body reads are limited to this smaller figure.
    const std::size_t present = std::min(declared, bytes.size() - body_start);
    if (id_at(bytes, at, "fmt ")) {
      if (format) {
        return Unexpected("more than one fmt chunk");
      }
      auto parsed = parse_fmt(bytes.subspan(body_start, present));
      if (!parsed)
        return Unexpected(parsed.error());
      format = *parsed;
    } else if (id_at(bytes, at, "data")) {
      if (!format) {
        return Unexpected("data chunk before fmt chunk");
      }
      r.format = *format;
      const std::size_t width = format->bits_per_sample / 8;
      const std::size_t declared_samples = declared / width;
      // A sample only partly present still counts (as 0.0); none is invented past the end.
      const std::size_t count = std::min(declared_samples, (present + width - 1) / width);
      // With 16-bit samples, 8 bytes declared and 7 present, count is 4 and whole is 3; the fourth
      // sample is silent.
      const std::size_t whole = std::min(count, present / width);
      // In mono a group is one frame across all channels; otherwise samples stay interleaved.
      const std::size_t group = layout == WavLayout::Mono ? format->channels : 1;
      // Rounds up so that a partial last frame gets an output, and zero-fills the new elements as
      // decode_run needs.
      r.samples.resize((count + group - 1) / group);
      decode_samples(bytes.data() + body_start, *format, count, whole, group, r.samples);
      return r;
    }
    // Chunks are padded to an even size; a chunk running past the end ends the walk above.
    const std::size_t next = body_start + declared + (declared & 1);
    // Landing exactly on the end is allowed; the header check at the top of the loop then stops
    // the walk.
    if (next > bytes.size()) {
      return Unexpected(format ? "no data chunk" : "no fmt chunk");
    }
    at = next;
  }
}

} // namespace fernwick::audio
