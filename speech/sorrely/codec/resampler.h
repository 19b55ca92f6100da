#pragma once

// Sample-rate conversion of mono float audio with libsoxr (its "high quality" setting: 20-bit
// precision, linear phase), whole or as a stream of pieces. A stream keeps the filter's state
// from one piece to the next, so pieces join without clicks or gaps and the streamed output is
// the whole conversion's, sample for sample.

#include <cstddef>
#include <span>
#include <vector>

struct soxr;

namespace sorrely::codec {

class Resampler {
public:
  // Rates in Hz, both positive. RuntimeError when libsoxr refuses them.
  Resampler(int input_rate, int output_rate);
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  // Appends to `out` the output ready after `input` (the filter holds back the last few
  // milliseconds until more input or finish).
  void process(std::span<const float> input, std::vector<float> &out);
  // As process() with `count` zero samples.
  void process_silence(std::size_t count, std::vector<float> &out);
  // Appends the rest; nothing may be processed afterwards.
  void finish(std::vector<float> &out);

private:
  soxr *soxr_ = nullptr;
  bool finished_ = false;
};

// The whole conversion at once. The same rates give the samples back unchanged.
std::vector<float> resample(std::span<const float> input, int input_rate, int output_rate);

} // namespace sorrely::codec
