/*
 * Turns a batch of texts and matching voice styles into audio by running four ONNX networks in
 * sequence. The constructor takes over the sessions, caches their output names and reads the
 * model's sizes, so a call does none of that work again. A call validates its arguments, predicts
 * a duration per text, encodes the text, refines a noisy latent over a number of steps and decodes
 * the result. Tensors reach the runtime as views over memory owned by the caller or by the call
 * itself, so that memory has to outlive the runs that read it.
 */
#include "sorrely/core/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/core/format.h"
#include "sorrely/core/work_bounds.h"

namespace sorrely {
namespace {

const Ort::MemoryInfo &cpu_memory() {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  return info;
}

// Wraps a tensor's buffer for ONNX Runtime without copying it. Inputs are only read by the
// runtime, so handing it a non-const pointer to a const tensor is safe.
template <typename T> Ort::Value view(const Tensor<T> &t) {
  // The value borrows the tensor's buffer, so the tensor must stay alive and must not be resized
  // while the value is in use. A temporary must not be passed here.
  return Ort::Value::CreateTensor<T>(cpu_memory(), const_cast<T *>(t.data.data()), t.data.size(),
                                     t.shape.data(), t.shape.size());
}

// Takes a non-const vector because the caller may rewrite its elements between runs, and the
// runtime then sees the new numbers. Anything that reallocates the vector breaks the view.
Ort::Value view(std::vector<float> &values, const std::vector<std::int64_t> &shape) {
  return Ort::Value::CreateTensor<float>(cpu_memory(), values.data(), values.size(), shape.data(),
                                         shape.size());
}

// The session's first output copied into a float tensor (the networks may give double).
FloatTensor to_float_tensor(const Ort::Value &value, const char *what) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  FloatTensor out;
  out.shape = info.GetShape();
  const std::size_t count = info.GetElementCount();
  switch (info.GetElementType()) {
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
    const float *p = value.GetTensorData<float>();
    out.data.assign(p, p + count);
    break;
  }
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: {
    const double *p = value.GetTensorData<double>();
    // Each double is narrowed to float on the way in, so callers handle one element type only.
    out.data.assign(p, p + count);
    break;
  }
  default:
    throw RuntimeError(fmt::format("The {} output is not a floating-point tensor", what));
  }
  return out;
}

int read_config_int(const nlohmann::json &cfgs, const char *section, const char *key) {
  // Logs the missing key and returns the exception instead of throwing it, which leaves the throw
  // visible at each call site.
  const auto missing = [](const char *name) {
    get_logger("core")->error("Missing required config key: '{}'", name);
    return ValueError(fmt::format(
        "Model configuration is incomplete. Missing key: '{}'. Please ensure you have downloaded "
        "the correct model files.",
        name));
  };
  if (!cfgs.is_object() || !cfgs.contains(section))
    throw missing(section);
  const auto &sec = cfgs.at(section);
  if (!sec.is_object() || !sec.contains(key))
    throw missing(key);
  // The type is tested before the value is read, so a string or a fraction such as 44100.0 gets
  // the error below and not a JSON type exception. Reading 64 bits first lets 3000000000 be seen
  // as too large before it is narrowed.
  const auto &value = sec.at(key);
  // A zero or negative size would divide by zero or size tensors negatively further on.
  if (!value.is_number_integer() || value.get<std::int64_t>() <= 0 ||
      value.get<std::int64_t>() > 1'000'000'000) {
    throw ValueError(fmt::format(
        "Model configuration has an invalid value for '{}': expected a positive integer, got {}",
        key, value.dump()));
  }
  // The value is now between 1 and 1000000000, which fits a 32-bit int.
  return value.get<int>();
}

std::vector<std::string> output_names(Ort::Session &session, const char *what) {
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    // The name is copied into a string because the runtime's allocation is freed at the end of
    // this statement.
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  if (names.empty())
    throw RuntimeError(fmt::format("The {} network has no outputs", what));
  return names;
}

// Run options that hand the session's unused working memory back once the run is over. A chunk's
// last run of each network ends with them, so that an idle engine holds no buffers of the last
// chunk; the next chunk allocates them again, which costs little beside its networks.
const Ort::RunOptions &release_after() {
  static const Ort::RunOptions options = [] {
    Ort::RunOptions o;
    o.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
    return o;
  }();
  return options;
}

// N ties the number of names to the number of inputs at compile time. Results come back in the
// order of `outputs`, so front() is the network's first output. `last` defaults to true for
// networks that run once per call; a loop passes false until its final step.
template <std::size_t N>
std::vector<Ort::Value> run(Ort::Session &session, const std::array<const char *, N> &input_names,
                            const std::array<Ort::Value, N> &inputs,
                            const std::vector<std::string> &outputs, bool last = true) {
  // These pointers borrow from `outputs`, which must stay unchanged until Run returns.
  std::vector<const char *> output_ptrs;
  output_ptrs.reserve(outputs.size());
  for (const auto &name : outputs)
    output_ptrs.push_back(name.c_str());
  static const Ort::RunOptions kDefaults{nullptr};
  return session.Run(last ? release_after() : kDefaults, input_names.data(), inputs.data(), N,
                     output_ptrs.data(), output_ptrs.size());
}

// The declared shape of the session's input `name` (-1 for a dimension without a fixed size),
// or an empty shape when it has no such tensor input.
std::vector<std::int64_t> input_shape(Ort::Session &session, const char *name) {
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    if (std::string_view(session.GetInputNameAllocated(i, allocator).get()) != name)
      continue;
    const Ort::TypeInfo info = session.GetInputTypeInfo(i);
    if (info.GetONNXType() != ONNX_TYPE_TENSOR)
      return {};
    std::vector<std::int64_t> shape = info.GetTensorTypeAndShapeInfo().GetShape();
    for (auto &d : shape)
      d = d > 0 ? d : -1;
    return shape;
  }
  return {};
}

// Two networks read the same style tensor: a size either of them fixes is the size.
std::vector<std::int64_t> joint_shape(std::vector<std::int64_t> a,
                                      const std::vector<std::int64_t> &b) {
  // An empty shape means the input was not found, so the other network's shape is used alone. If
  // the ranks differ, `a` wins whole. Otherwise only the open sizes of `a` are filled: {-1, 50,
  // -1} with {1, 8, 256} gives {1, 50, 256}.
  if (a.empty())
    return b;
  if (b.size() != a.size())
    return a;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] < 0)
      a[i] = b[i];
  }
  return a;
}

StyleShapes read_style_shapes(Ort::Session &dp, Ort::Session &text_enc, Ort::Session &vector_est) {
  StyleShapes shapes;
  shapes.dp = input_shape(dp, "style_dp");
  shapes.ttl =
      joint_shape(input_shape(text_enc, "style_ttl"), input_shape(vector_est, "style_ttl"));
  // One text per call (the pipeline's batch), whatever the networks would take.
  for (auto *shape : {&shapes.ttl, &shapes.dp}) {
    // An empty shape has no front element to set, and it stays empty to show that the input was
    // not found.
    if (!shape->empty())
      shape->front() = 1;
  }
  return shapes;
}

} // namespace

// The checks run on the parameters before they are moved from, so a bad tensor throws before
// anything is stored. Rejecting an empty shape also lets the engine read shape[0] later.
Style::Style(FloatTensor ttl, FloatTensor dp) {
  for (const FloatTensor *t : {&ttl, &dp}) {
    if (t->shape.empty() || t->data.size() != FloatTensor::element_count(t->shape)) {
      throw ValueError("A voice style tensor's values do not fill its shape");
    }
  }
  ttl_ = std::make_shared<const FloatTensor>(std::move(ttl));
  dp_ = std::make_shared<const FloatTensor>(std::move(dp));
}

Engine::Engine(nlohmann::json cfgs, std::shared_ptr<const UnicodeProcessor> text_processor,
               Ort::Session dp_ort, Ort::Session text_enc_ort, Ort::Session vector_est_ort,
               Ort::Session vocoder_ort)
    : cfgs_(std::move(cfgs)), text_processor_(std::move(text_processor)),
      dp_ort_(std::move(dp_ort)), text_enc_ort_(std::move(text_enc_ort)),
      vector_est_ort_(std::move(vector_est_ort)), vocoder_ort_(std::move(vocoder_ort)) {
  // Tests the members, since the parameters have already been moved from. This has to come before
  // the sessions are queried below.
  if (!text_processor_ || !dp_ort_ || !text_enc_ort_ || !vector_est_ort_ || !vocoder_ort_) {
    throw ValueError("Sorrely needs a text processor and all four ONNX sessions");
  }
  // The order is fixed: the call operator picks these lists by index, 0 for durations, 1 for the
  // text encoder, 2 for the estimator and 3 for the vocoder.
  output_names_ = {
      output_names(dp_ort_, "duration predictor"), output_names(text_enc_ort_, "text encoder"),
      output_names(vector_est_ort_, "vector estimator"), output_names(vocoder_ort_, "vocoder")};
  sample_rate_ = read_config_int(cfgs_, "ae", "sample_rate");
  base_chunk_size_ = read_config_int(cfgs_, "ae", "base_chunk_size");
  chunk_compress_factor_ = read_config_int(cfgs_, "ttl", "chunk_compress_factor");
  ldim_ = read_config_int(cfgs_, "ttl", "latent_dim");
  style_shapes_ = read_style_shapes(dp_ort_, text_enc_ort_, vector_est_ort_);
  get_logger("core")->info("Initialized Sorrely engine (sample_rate={}Hz, latent_dim={})",
                           sample_rate_, ldim_);
}

InferenceOutput Engine::operator()(const std::vector<std::string> &texts, const Style &style,
                                   int total_step, double speed,
                                   const std::optional<std::string> &lang,
                                   std::optional<double> max_duration,
                                   NoiseGenerator *noise) const {
  if (style.empty())
    throw ValueError("The voice style is empty");
  const auto batch = static_cast<std::int64_t>(texts.size());
  if (batch != style.ttl().shape[0]) {
    throw ValueError(fmt::format(
        "Number of texts ({}) must match number of style vectors ({}). Please provide one style "
        "per text.",
        batch, style.ttl().shape[0]));
  }
  // The finite test is needed because NaN compares false against both bounds and would otherwise
  // pass.
  if (!std::isfinite(speed) || speed < MIN_SPEED || speed > MAX_SPEED) {
    throw ValueError(fmt::format(
        "Speed must be between {} and {}, got {:.6f}. Use values closer to 1.05 for more natural "
        "speech.",
        py_float(MIN_SPEED), py_float(MAX_SPEED), speed));
  }
  if (total_step < 1)
    throw ValueError(fmt::format("total_step must be at least 1, got {}", total_step));

  // Both tensors are viewed by several networks below, so they live until the call ends.
  const auto [text_ids, text_mask] = (*text_processor_)(texts, lang);

  std::array<Ort::Value, 3> dp_in{view(text_ids), view(style.dp()), view(text_mask)};
  auto dp_out =
      run(dp_ort_, std::array{"text_ids", "style_dp", "text_mask"}, dp_in, output_names_[0]);
  FloatTensor durations = to_float_tensor(dp_out.front(), "duration predictor");
  if (durations.size() != texts.size()) {
    throw RuntimeError(fmt::format("The duration predictor gave {} durations for {} texts",
                                   durations.size(), texts.size()));
  }
  // Flattens whatever shape the network gave, for example {2, 1} to {2}, once the count is known
  // to match.
  durations.shape = {batch};
  const float speed_f = static_cast<float>(speed);
  for (float &d : durations.data) {
    if (!std::isfinite(d) || d < 0) {
      throw RuntimeError(fmt::format("The duration predictor gave an invalid duration: {}", d));
    }
    // Scaled in place, so the latent sampler and the returned result both see the spoken length: a
    // predicted 4.2 at speed 1.05 becomes 4.0.
    d /= speed_f;
    // Compared after scaling and before the remaining networks run, so an overlong chunk costs
    // only the duration prediction. A duration equal to the limit passes. The negated form also
    // refuses when the limit is NaN.
    if (max_duration && !(d <= *max_duration)) {
      throw WorkLimitError(fmt::format(
          "The model predicts {} of speech for one chunk, more than the {} left of the limit",
          format_duration(d), format_duration(std::max(*max_duration, 0.0))));
    }
  }

  // The encoder's inputs do not change between steps, so it runs once and its output is reused by
  // each estimator step.
  std::array<Ort::Value, 3> enc_in{view(text_ids), view(style.ttl()), view(text_mask)};
  auto enc_out = run(text_enc_ort_, std::array{"text_ids", "style_ttl", "text_mask"}, enc_in,
                     output_names_[1]);

  auto [noisy_latent, latent_mask] = sample_noisy_latent(durations, noise);

  const std::vector<std::int64_t> step_shape{batch};
  std::vector<float> total(static_cast<std::size_t>(batch), static_cast<float>(total_step));
  // One value per text. The estimator's input views this buffer, so it may be refilled but not
  // resized.
  std::vector<float> current(static_cast<std::size_t>(batch), 0.0f);
  // One input set for every step: only the latent slot changes hands, and "current_step" views
  // `current`, which is rewritten in place. The latent passes from one run to the next as the
  // runtime's own value, never copied.
  std::array<Ort::Value, 7> est_in{
      view(noisy_latent), std::move(enc_out.front()), view(style.ttl()),      view(text_mask),
      view(latent_mask),  view(current, step_shape),  view(total, step_shape)};
  // Names pair with `est_in` by position, so both lists must be reordered together.
  constexpr std::array kEstimatorInputs{"noisy_latent", "text_emb",     "style_ttl", "text_mask",
                                        "latent_mask",  "current_step", "total_step"};
  // With total_step 5, current_step takes 0 to 4 while total_step stays 5, and only the run at k =
  // 4 releases working memory.
  for (int k = 0; k < total_step; ++k) {
    std::fill(current.begin(), current.end(), static_cast<float>(k));
    auto est_out =
        run(vector_est_ort_, kEstimatorInputs, est_in, output_names_[2], k + 1 == total_step);
    // Ownership moves into slot 0 before `est_out` is destroyed at the end of the iteration, and
    // the previous latent is released.
    est_in[0] = std::move(est_out.front());
  }

  // At least one step has run, because total_step below 1 was refused, so this is an estimator
  // output. Slot 0 is empty afterwards.
  std::array<Ort::Value, 1> voc_in{std::move(est_in[0])};
  auto voc_out = run(vocoder_ort_, std::array{"latent"}, voc_in, output_names_[3]);
  return {to_float_tensor(voc_out.front(), "vocoder"), std::move(durations)};
}

} // namespace sorrely
