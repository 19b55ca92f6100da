#pragma once

// The acoustic inference core: a model's four ONNX networks (duration predictor, text encoder,
// vector estimator, vocoder) run in sequence on ONNX Runtime, and the voice style they consume.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "sorrely/base/tensor.h"
#include "sorrely/config/hub.h"
#include "sorrely/text/unicode_processor.h"

namespace sorrely {

// A voice: `ttl` conditions the text encoder and the vector estimator, `dp` the duration
// predictor; the first dimension of each is the batch. Immutable once built, so copies share the
// tensors and are as cheap as moves. A default-constructed Style is empty (holds no voice).
class Style {
public:
  Style() = default;
  // Throws ValueError when a tensor's data size differs from the product of its shape.
  Style(FloatTensor ttl, FloatTensor dp);

  bool empty() const { return !ttl_; }
  // Both require a non-empty Style.
  const FloatTensor &ttl() const { return *ttl_; }
  const FloatTensor &dp() const { return *dp_; }

private:
  std::shared_ptr<const FloatTensor> ttl_;
  std::shared_ptr<const FloatTensor> dp_;
};

// The shapes a model's networks take for the two style tensors, outermost dimension first, with
// -1 where any size fits; an empty shape when the networks do not say. The batch dimension is 1:
// the pipeline synthesises one text at a time.
struct StyleShapes {
  std::vector<std::int64_t> ttl;
  std::vector<std::int64_t> dp;
};

// Waveform [B, S] as the vocoder gives it, and the durations [B] in seconds after the speed
// adjustment.
using InferenceOutput = std::pair<FloatTensor, FloatTensor>;

// A generator of starting noise that a caller owns and seeds (equal seeds, equal noise).
using NoiseGenerator = std::mt19937_64;

class Engine {
public:
  // Every piece is required (ValueError otherwise). Reads ae.sample_rate, ae.base_chunk_size,
  // ttl.chunk_compress_factor and ttl.latent_dim from cfgs (ValueError naming the first missing
  // key).
  Engine(nlohmann::json cfgs, std::shared_ptr<const UnicodeProcessor> text_processor,
         Ort::Session dp_ort, Ort::Session text_enc_ort, Ort::Session vector_est_ort,
         Ort::Session vocoder_ort);

  Engine(Engine &&) noexcept = default;
  Engine &operator=(Engine &&) noexcept = default;

  // The inference call. ValueError when texts.size() differs from the style's batch size or the
  // speed is outside [MIN_SPEED, MAX_SPEED]; language errors come from the text processor; ONNX
  // Runtime errors (Ort::Exception) pass through. With max_duration, WorkLimitError when a
  // predicted duration (after the speed adjustment) exceeds it, before the audio is made. The
  // starting noise comes from `noise` when given (used by one thread at a time), else from the
  // process-wide generator. Safe to call from several threads, but callers that share one engine
  // serialise calls.
  InferenceOutput operator()(const std::vector<std::string> &texts, const Style &style,
                             int total_step = 5, double speed = 1.05,
                             const std::optional<std::string> &lang = std::nullopt,
                             std::optional<double> max_duration = std::nullopt,
                             NoiseGenerator *noise = nullptr) const;

  // Starting latent [B, ldim*chunk_compress_factor, L] of standard-normal noise drawn from
  // `noise`, or from the process-wide generator without it, zero past each text's latent length,
  // and the latent mask [B, 1, L].
  std::pair<FloatTensor, FloatTensor> sample_noisy_latent(const FloatTensor &durations,
                                                          NoiseGenerator *noise = nullptr) const;

  const nlohmann::json &cfgs() const { return cfgs_; }
  const UnicodeProcessor &text_processor() const { return *text_processor_; }
  int sample_rate() const { return sample_rate_; }
  int base_chunk_size() const { return base_chunk_size_; }
  int chunk_compress_factor() const { return chunk_compress_factor_; }
  int ldim() const { return ldim_; }
  // What a voice must look like to be usable with these networks (read from their inputs).
  const StyleShapes &style_shapes() const { return style_shapes_; }

  // The sessions, for callers that drive the networks themselves (benchmarks, diagnostics).
  Ort::Session &dp_ort() const { return dp_ort_; }
  Ort::Session &text_enc_ort() const { return text_enc_ort_; }
  Ort::Session &vector_est_ort() const { return vector_est_ort_; }
  Ort::Session &vocoder_ort() const { return vocoder_ort_; }

private:
  nlohmann::json cfgs_;
  std::shared_ptr<const UnicodeProcessor> text_processor_;
  // ONNX Runtime's Run is not const in its C++ API although a session may be run concurrently.
  mutable Ort::Session dp_ort_;
  mutable Ort::Session text_enc_ort_;
  mutable Ort::Session vector_est_ort_;
  mutable Ort::Session vocoder_ort_;
  // Output names per session (duration predictor, text encoder, vector estimator, vocoder): each
  // run asks for every output and uses the first.
  std::vector<std::vector<std::string>> output_names_;
  int sample_rate_ = 0;
  int base_chunk_size_ = 0;
  int chunk_compress_factor_ = 0;
  int ldim_ = 0;
  StyleShapes style_shapes_;
};

// The four sessions of a model directory, in pipeline order.
struct OnnxModules {
  Ort::Session dp_ort{nullptr};
  Ort::Session text_enc_ort{nullptr};
  Ort::Session vector_est_ort{nullptr};
  Ort::Session vocoder_ort{nullptr};
};

// The one ONNX Runtime environment of the process, with the CPU arena that sessions share.
Ort::Env &ort_env();

// Latent mask [B, 1, width] of waveform lengths in samples: each text covers
// ceil(length / (base_chunk_size * chunk_compress_factor)) frames. width 0 means the greatest
// latent length.
FloatTensor get_latent_mask(const std::vector<std::int64_t> &wav_lengths,
                            std::int64_t base_chunk_size, std::int64_t chunk_compress_factor,
                            std::int64_t width = 0);

// "onnx/tts.json" of the model directory. NotFoundError / ValueError as described there.
nlohmann::json load_configs(const std::filesystem::path &model_dir);

// Opens the four sessions on the CPU with full graph optimisation and sequential execution,
// sharing the working-memory arena of ort_env().
// Absent thread counts fall back to DEFAULT_INTRA_OP_NUM_THREADS / DEFAULT_INTER_OP_NUM_THREADS,
// and with no value there either ONNX Runtime chooses. NotFoundError for a missing file.
OnnxModules load_onnx_modules(const std::filesystem::path &model_dir,
                              std::optional<int> intra_op_threads = std::nullopt,
                              std::optional<int> inter_op_threads = std::nullopt);

std::shared_ptr<const UnicodeProcessor> load_text_processor(const std::filesystem::path &model_dir);

// Loads the model directory, downloading the model into it first when it is incomplete and
// auto_download is set (NotFoundError when it is not); `download` says where from and who hears
// of its progress.
Engine load_model(const std::filesystem::path &model_dir, bool auto_download = true,
                  std::optional<int> intra_op_threads = std::nullopt,
                  std::optional<int> inter_op_threads = std::nullopt,
                  const std::optional<std::string> &model_name = std::nullopt,
                  const hub::HubOptions &download = hub::HubOptions::from_env());

} // namespace sorrely
