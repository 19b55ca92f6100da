// Any bytes as a WAV file: the reader must neither crash nor allocate beyond what the input can
// hold, and what it returns must be consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "audio/play_decode.h"
#include "audio/wav_reader.h"

namespace {

void check(std::span<const std::uint8_t> bytes) {
  const auto r = fernwick::audio::read_wav(bytes);
  if (!r.ok()) {
    if (!r.samples.empty())
      std::abort();
    return;
  }
  // Every sample comes from at least one byte of the input.
  if (r.samples.size() > bytes.size())
    std::abort();
  if (r.format.channels == 0)
    std::abort();
  const auto mono = fernwick::audio::mix_to_mono(r.samples, r.format.channels);
  if (mono.size() != (r.samples.size() + r.format.channels - 1) / r.format.channels)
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
