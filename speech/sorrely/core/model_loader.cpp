// Loading a model directory: configuration, the four ONNX sessions and the text preprocessor,
// downloading the model first when the directory is incomplete.

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "sorrely/core/engine.h"
#include "sorrely/core/format.h"
#include "sorrely/core/weights_in_place.h"
#include "sorrely/text/quote.h"
#include "tessra/json_input.h"

namespace sorrely {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("loader"); }

// ArenaCfg's arena_extend_strategy: 0 doubles each extension, 1 extends by the request.
constexpr int kArenaExtendSameAsRequested = 1;

std::string thread_count(const std::optional<int> &n) {
  return n ? std::to_string(*n) : std::string("auto");
}

// Opens one network with its large weights mapped from the file rather than copied (see
// weights_in_place.h): the same computation for a fraction of the private memory. A model the
// rewrite cannot walk, or that the runtime refuses in that form, is opened from its path as is,
// so that its errors read as they always did.
Ort::Session open_session(const fs::path &path, const Ort::SessionOptions &options) {
  if (const auto model = read_weights_in_place(path)) {
    Ort::SessionOptions in_place = options.Clone();
    in_place.AddConfigEntry("session.model_external_initializers_file_folder_path",
                            path.parent_path().c_str());
    try {
      return Ort::Session(ort_env(), model->data(), model->size(), in_place);
    } catch (const Ort::Exception &e) {
      logger()->debug("Opening {} with mapped weights failed ({}); loading it whole", path.string(),
                      e.what());
    }
  }
  return Ort::Session(ort_env(), path.c_str(), options);
}

} // namespace

Ort::Env &ort_env() {
  static Ort::Env env = [] {
    // The runtime's telemetry starts with its environment unless told not to in advance. It
    // reads the whole process command line (a `tts` text included) and walks it recursively,
    // about two stack frames per character: some 40000 characters overflow the 8 MiB main stack.
    // It also writes a log under /tmp and a store under ~/.cache. An on-device engine sends
    // nothing anywhere, so it is switched off here for every user of the runtime, whatever the
    // variable said before.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // The runtime's own log goes to standard error; keep it to real errors so that it does not
    // interleave with the engine's lines.
    Ort::Env created(ORT_LOGGING_LEVEL_ERROR, "sorrely");
    created.DisableTelemetryEvents();
    // One working-memory arena for every session (they opt in with session.use_env_allocators)
    // instead of one each: an idle engine otherwise keeps a partly used block per network. The
    // arena grows by what a run asks for rather than by doublings.
    const Ort::MemoryInfo cpu("Cpu", OrtArenaAllocator, 0, OrtMemTypeDefault);
    const Ort::ArenaCfg arena(0, kArenaExtendSameAsRequested, -1, -1);
    created.CreateAndRegisterAllocator(cpu, arena);
    return created;
  }();
  return env;
}

nlohmann::json load_configs(const fs::path &model_dir) {
  const fs::path path = model_dir / CFG_REL_PATH;
  std::ifstream in(path, std::ios::binary);
  if (!fs::is_regular_file(path) || !in) {
    logger()->error("Config file not found: {}", path.string());
    throw NotFoundError(
        fmt::format("Model configuration file not found at {}. Please ensure the model is properly "
                    "downloaded.",
                    path.string()));
  }
  std::ostringstream content;
  content << in.rdbuf();
  auto cfgs = tessra::parse_json_input<nlohmann::json>(std::move(content).str());
  if (!cfgs) {
    logger()->error("Invalid config format: {}", cfgs.error().message);
    throw ValueError(
        fmt::format("Model configuration file is malformed at {}. Please re-download the model.",
                    path.string()));
  }
  logger()->debug("Loaded config from {}", path.string());
  return std::move(*cfgs);
}

OnnxModules load_onnx_modules(const fs::path &model_dir, std::optional<int> intra_op_threads,
                              std::optional<int> inter_op_threads) {
  log_thread_count_warnings();
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  options.AddConfigEntry("session.use_env_allocators", "1");
  const std::optional<int> intra =
      intra_op_threads ? intra_op_threads : DEFAULT_INTRA_OP_NUM_THREADS;
  const std::optional<int> inter =
      inter_op_threads ? inter_op_threads : DEFAULT_INTER_OP_NUM_THREADS;
  if (intra)
    options.SetIntraOpNumThreads(*intra);
  if (inter)
    options.SetInterOpNumThreads(*inter);

  const std::vector<std::string> available = Ort::GetAvailableProviders();
  std::vector<std::string> providers;
  for (const auto &p : DEFAULT_ONNX_PROVIDERS) {
    if (std::find(available.begin(), available.end(), p) != available.end())
      providers.push_back(p);
  }
  if (providers.empty()) {
    logger()->warn("Requested providers {} not available. Falling back to CPUExecutionProvider",
                   quoted_list(DEFAULT_ONNX_PROVIDERS));
    providers = {"CPUExecutionProvider"};
  } else {
    logger()->info("Using ONNX providers: {}", quoted_list(providers));
  }
  // The CPU provider is always there as the runtime's last resort; others are appended in order.
  for (const auto &p : providers) {
    if (p != "CPUExecutionProvider")
      options.AppendExecutionProvider(p);
  }
  logger()->info("ONNX Runtime config: intra_threads={}, inter_threads={}", thread_count(intra),
                 thread_count(inter));
  logger()->info("Loading ONNX models with providers: {}", quoted_list(providers));

  std::vector<Ort::Session> sessions;
  for (const auto &rel : get_all_onnx_module_relative_paths()) {
    const fs::path path = model_dir / rel;
    logger()->debug("Loading ONNX model: {}", path.string());
    if (!fs::is_regular_file(path)) {
      throw NotFoundError(fmt::format(
          "ONNX model file not found: {}. Please ensure the model is properly downloaded.",
          path.string()));
    }
    sessions.push_back(open_session(path, options));
  }
  logger()->info("Successfully loaded all ONNX models");
  return OnnxModules{std::move(sessions[0]), std::move(sessions[1]), std::move(sessions[2]),
                     std::move(sessions[3])};
}

std::shared_ptr<const UnicodeProcessor> load_text_processor(const fs::path &model_dir) {
  return std::make_shared<const UnicodeProcessor>(model_dir / UNICODE_INDEXER_REL_PATH);
}

Engine load_model(const fs::path &model_dir, bool auto_download,
                  std::optional<int> intra_op_threads, std::optional<int> inter_op_threads,
                  const std::optional<std::string> &model_name, const hub::HubOptions &download) {
  logger()->info("Loading model from {}", model_dir.string());
  if (!has_all_onnx_modules(model_dir)) {
    if (!auto_download) {
      logger()->error("ONNX models not found in {}", model_dir.string());
      throw NotFoundError(fmt::format(
          "ONNX model files not found in {}. Set auto_download=True to automatically download "
          "from HuggingFace Hub, or manually download the model to this directory.",
          model_dir.string()));
    }
    download_model(model_dir, model_name, download);
  }
  nlohmann::json cfgs = load_configs(model_dir);
  OnnxModules modules = load_onnx_modules(model_dir, intra_op_threads, inter_op_threads);
  logger()->debug("Loading text processor from {}",
                  (model_dir / UNICODE_INDEXER_REL_PATH).string());
  auto text_processor = load_text_processor(model_dir);
  logger()->info("Model loaded successfully");
  return Engine(std::move(cfgs), std::move(text_processor), std::move(modules.dp_ort),
                std::move(modules.text_enc_ort), std::move(modules.vector_est_ort),
                std::move(modules.vocoder_ort));
}

} // namespace sorrely
