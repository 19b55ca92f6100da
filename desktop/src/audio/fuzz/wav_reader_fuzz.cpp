// Any bytes as a WAV file: the reader must neither crash nor allocate beyond what the input can
// hold, and its mono reading must equal the interleaved reading mixed down afterwards.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "audio/wav_reader.h"

namespace {

void check(std::span<const std::uint8_t> bytes) {
  const auto r = fernwick::audio::read_wav(bytes);
  if (!r) {
    // A refused file says why (and, being an error, carries no samples).
    if (r.error().empty())
      std::abort();
    return;
  }
  // Every sample comes from at least one byte of the input.
  if (r->samples.size() > bytes.size())
    std::abort();
  if (r->format.channels == 0)
    std::abort();
  // One-channel files are used as read (adding 0 would quieten a signalling NaN).
  const std::size_t n = r->format.channels;
  std::vector<float> mixed = r->samples;
  if (n > 1) {
    mixed.clear();
    for (std::size_t i = 0; i < r->samples.size(); i += n) {
      float sum = 0.0f;
      for (std::size_t j = i; j < i + n && j < r->samples.size(); ++j)
        sum += r->samples[j];
      mixed.push_back(sum / static_cast<float>(n));
    }
  }
  const auto mono = fernwick::audio::read_wav(bytes, fernwick::audio::WavLayout::Mono);
  // Bit for bit, so that NaN samples compare too.
  if (!mono || mono->samples.size() != mixed.size() ||
      (!mixed.empty() &&
       std::memcmp(mono->samples.data(), mixed.data(), mixed.size() * sizeof(float)) != 0))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  check(std::span(data, size));
  // The same bytes behind a valid RIFF header and the fmt chunk's id, so that the fuzzer spends
  // its time in the format and chunk parsing rather than on finding the magic words.
  static constexpr std::uint8_t kPrefix[] = {'R', 'I', 'F', 'F', 0,   0,   0,   0,
                                             'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  std::vector<std::uint8_t> framed(std::begin(kPrefix), std::end(kPrefix));
  framed.insert(framed.end(), data, data + size);
  check(framed);
  return 0;
}
