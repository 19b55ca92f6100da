// The starting latent of the denoising loop: masked standard-normal noise sized to the predicted
// durations.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/core/engine.h"

namespace sorrely {
namespace {

// One generator for the whole process, seeded unpredictably at first use and never reseeded, so
// two syntheses of the same text differ slightly. Engines on different threads share it.
struct NoiseSource {
  std::mutex mutex;
  NoiseGenerator generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
};

NoiseSource &noise_source() {
  static NoiseSource source;
  return source;
}

} // namespace

FloatTensor get_latent_mask(const std::vector<std::int64_t> &wav_lengths,
                            std::int64_t base_chunk_size, std::int64_t chunk_compress_factor,
                            std::int64_t width) {
  const std::int64_t chunk = base_chunk_size * chunk_compress_factor;
  if (chunk <= 0)
    throw ValueError("The latent chunk size must be positive");
  std::vector<std::int64_t> latent_lengths;
  latent_lengths.reserve(wav_lengths.size());
  for (std::int64_t n : wav_lengths)
    latent_lengths.push_back((n + chunk - 1) / chunk);
  return length_to_mask(latent_lengths, width);
}

std::pair<FloatTensor, FloatTensor> Engine::sample_noisy_latent(const FloatTensor &durations,
                                                                NoiseGenerator *generator) const {
  if (durations.data.empty())
    throw ValueError("No durations to sample a latent for");
  // The arithmetic stays in the durations' own single precision, as the latent sizes of the
  // published models were derived that way.
  const float rate = static_cast<float>(sample_rate_);
  const float longest = *std::max_element(durations.data.begin(), durations.data.end()) * rate;
  std::vector<std::int64_t> wav_lengths;
  wav_lengths.reserve(durations.size());
  for (float d : durations.data) {
    if (!std::isfinite(d) || d < 0) {
      throw ValueError(fmt::format("Durations must be finite and non-negative, got {}", d));
    }
    wav_lengths.push_back(static_cast<std::int64_t>(d * rate));
  }
  const auto chunk = static_cast<std::int64_t>(base_chunk_size_) * chunk_compress_factor_;
  const auto frames = static_cast<std::int64_t>((longest + static_cast<float>(chunk) - 1.0f) /
                                                static_cast<float>(chunk));
  const std::int64_t batch = static_cast<std::int64_t>(durations.size());
  const std::int64_t channels = static_cast<std::int64_t>(ldim_) * chunk_compress_factor_;

  FloatTensor mask = get_latent_mask(wav_lengths, base_chunk_size_, chunk_compress_factor_, frames);
  FloatTensor noise({batch, channels, frames});
  std::normal_distribution<float> normal(0.0f, 1.0f);
  if (generator) {
    for (float &v : noise.data)
      v = normal(*generator);
  } else {
    auto &source = noise_source();
    std::lock_guard lock(source.mutex);
    for (float &v : noise.data)
      v = normal(source.generator);
  }
  for (std::int64_t b = 0; b < batch; ++b) {
    const float *m = mask.data.data() + b * frames;
    float *row = noise.data.data() + b * channels * frames;
    for (std::int64_t c = 0; c < channels; ++c, row += frames) {
      for (std::int64_t l = 0; l < frames; ++l)
        row[l] *= m[l];
    }
  }
  return {std::move(noise), std::move(mask)};
}

} // namespace sorrely
