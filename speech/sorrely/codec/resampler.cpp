#include "sorrely/codec/resampler.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <soxr.h>

#include "sorrely/base/errors.h"

namespace sorrely::codec {
namespace {

// Output is taken in pieces of this many samples, so the buffer stays small whatever the input.
constexpr std::size_t kOutPiece = 8192;

} // namespace

Resampler::Resampler(int input_rate, int output_rate) {
  if (input_rate <= 0 || output_rate <= 0) {
    throw ValueError(
        fmt::format("sample rates must be positive, got {} and {}", input_rate, output_rate));
  }
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_ = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || soxr_ == nullptr) {
    soxr_delete(soxr_);
    throw RuntimeError(fmt::format("cannot resample from {} Hz to {} Hz: {}", input_rate,
                                   output_rate, error != nullptr ? error : "unknown error"));
  }
}

Resampler::~Resampler() { soxr_delete(soxr_); }

void Resampler::process(std::span<const float> input, std::vector<float> &out) {
  if (finished_)
    throw RuntimeError("the resampler has finished");
  // An empty input could be a null pointer, which libsoxr reads as the end of the input.
  if (input.empty())
    return;
  std::array<float, kOutPiece> piece;
  std::size_t consumed = 0;
  // libsoxr takes what input fits the output space it is given; it is called until it has taken
  // all the input and left output space unused, which means it has nothing more to give now.
  for (;;) {
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    const soxr_error_t error = soxr_process(soxr_, input.data() + consumed, input.size() - consumed,
                                            &in_done, piece.data(), piece.size(), &out_done);
    if (error != nullptr)
      throw RuntimeError(fmt::format("resampling failed: {}", error));
    consumed += in_done;
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(out_done));
    if (consumed == input.size() && out_done < piece.size())
      return;
  }
}

void Resampler::process_silence(std::size_t count, std::vector<float> &out) {
  static const std::array<float, 4096> kZeros{};
  while (count > 0) {
    const std::size_t n = std::min(count, kZeros.size());
    process(std::span<const float>(kZeros.data(), n), out);
    count -= n;
  }
}

void Resampler::finish(std::vector<float> &out) {
  if (finished_)
    return;
  finished_ = true;
  std::array<float, kOutPiece> piece;
  // A null input tells libsoxr that the input has ended; it then drains its filter.
  for (;;) {
    std::size_t out_done = 0;
    const soxr_error_t error =
        soxr_process(soxr_, nullptr, 0, nullptr, piece.data(), piece.size(), &out_done);
    if (error != nullptr)
      throw RuntimeError(fmt::format("resampling failed: {}", error));
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(out_done));
    if (out_done == 0)
      return;
  }
}

std::vector<float> resample(std::span<const float> input, int input_rate, int output_rate) {
  if (input_rate == output_rate && input_rate > 0)
    return {input.begin(), input.end()};
  Resampler resampler(input_rate, output_rate);
  std::vector<float> out;
  out.reserve(
      static_cast<std::size_t>(static_cast<double>(input.size()) * output_rate / input_rate) + 16);
  resampler.process(input, out);
  resampler.finish(out);
  return out;
}

} // namespace sorrely::codec
