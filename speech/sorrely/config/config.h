#pragma once

// The model catalogue, the engine's shared constants and limits, the settings read from the
// environment, and where a model's files live on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/text/languages.h"

namespace sorrely {

// One row of the model catalogue.
struct ModelConfig {
  std::string name;      // "sorrely-3"
  std::string repo;      // repository id on the model hub, "Quillmere/sorrely-3"
  std::string cache_dir; // folder name under the default cache root, "sorrely3"
  bool multilingual = false;
  std::string revision; // pinned commit id: 40 lower-case hexadecimal characters
};

// ---- catalogue --------------------------------------------------------------------------------
inline const std::string DEFAULT_MODEL = "sorrely-3";
inline const std::vector<std::string> AVAILABLE_MODELS = {"sorrely", "sorrely-2", "sorrely-3"};
// In the order of AVAILABLE_MODELS. The revisions pin what this release downloads.
inline const std::vector<ModelConfig> MODEL_CONFIGS = {
    {"sorrely", "Quillmere/sorrely", "sorrely", false, "3c5e0a7f9b21d4e86a0f5c7b9d1e3a5c7f90b2d4"},
    {"sorrely-2", "Quillmere/sorrely-2", "sorrely2", true,
     "8e1f4b6a2d9c07e35b8a1f6d4c2e9b7a05d3f1c8"},
    {"sorrely-3", "Quillmere/sorrely-3", "sorrely3", true,
     "b47d2e9a6c1f8035e7b2d9a4c6f1e8b3d50a7c2e"},
};

// Version of the speech engine, printed by the command line and sent by the server.
inline const std::string VERSION = "1.3.1";

// ---- languages --------------------------------------------------------------------------------
// SUPPORTED_LANGUAGES, UNKNOWN_LANGUAGE, AVAILABLE_LANGUAGES and DEFAULT_LANGUAGE live with the
// text front end, which checks them (sorrely/text/languages.h, included above).

// ---- synthesis defaults and limits ------------------------------------------------------------
inline const std::string DEFAULT_VOICE = "M1"; // a voice style that every model ships
inline constexpr int DEFAULT_TOTAL_STEPS = 8;
inline constexpr int MIN_TOTAL_STEPS = 1;
inline constexpr int MAX_TOTAL_STEPS = 100;
inline constexpr double DEFAULT_SPEED = 1.05;
inline constexpr double MIN_SPEED = 0.7;
inline constexpr double MAX_SPEED = 2.0;
inline constexpr int DEFAULT_MAX_CHUNK_LENGTH = 300;
inline constexpr int DEFAULT_MAX_CHUNK_LENGTH_KO = 120;
inline constexpr double DEFAULT_SILENCE_DURATION = 0.3;
inline constexpr int MAX_TEXT_LENGTH = 100000; // code points per synthesis call
inline const std::vector<std::string> DEFAULT_ONNX_PROVIDERS = {"CPUExecutionProvider"};

// ---- layout of a model directory (relative paths) ---------------------------------------------
inline const std::string ONNX_DIR = "onnx";
inline const std::string CFG_REL_PATH = "onnx/tts.json";
inline const std::string UNICODE_INDEXER_REL_PATH = "onnx/unicode_indexer.json";
inline const std::string DP_ONNX_REL_PATH = "onnx/duration_predictor.onnx";
inline const std::string TEXT_ENC_ONNX_REL_PATH = "onnx/text_encoder.onnx";
inline const std::string VECTOR_EST_ONNX_REL_PATH = "onnx/vector_estimator.onnx";
inline const std::string VOCODER_ONNX_REL_PATH = "onnx/vocoder.onnx";
inline const std::string VOICE_STYLES_DIR = "voice_styles";

// ---- settings read once when the program starts -----------------------------------------------
// SORRELY_MODEL_REPO, else the repository of DEFAULT_MODEL.
extern const std::string DEFAULT_MODEL_REPO;
// SORRELY_MODEL_REVISION when set and not empty.
extern const std::optional<std::string> MODEL_REVISION_ENV_OVERRIDE;
// SORRELY_INTRA_OP_THREADS / SORRELY_INTER_OP_THREADS; no value lets ONNX Runtime choose.
extern const std::optional<int> DEFAULT_INTRA_OP_NUM_THREADS;
extern const std::optional<int> DEFAULT_INTER_OP_NUM_THREADS;

// A thread count read from the environment variable `name` (unset: no text): a decimal integer
// of 0 or more with optional white space around it, or nothing, and then for a text that is set
// but not such a number (empty, "abc", "-3", beyond int) the warning to log.
struct ThreadCountSetting {
  std::optional<int> value;
  std::optional<std::string> warning;
};
ThreadCountSetting parse_thread_count(std::string_view name,
                                      const std::optional<std::string> &text);
// The two thread counts are read before main, when no logging is set up yet; their warnings are
// logged here instead, once per process. The engine calls this when it loads its networks.
void log_thread_count_warnings();

// ---- operations -------------------------------------------------------------------------------
// Every function that reads the catalogue throws ValueError
// "Invalid model: '{name}'. Available models: sorrely, sorrely-2, sorrely-3" for an unknown name.
const ModelConfig &get_model_config(const std::string &model_name);
const std::string &get_model_repo(const std::string &model_name);
// MODEL_REVISION_ENV_OVERRIDE when set, else the model's pinned revision.
std::string get_model_revision(const std::string &model_name);
bool is_multilingual_model(const std::string &model_name);

// SORRELY_CACHE_DIR (read at every call; "~" expanded) when set and not empty, shared by every
// model and without looking the name up; else ~/.cache/{cache_dir}. Not created.
std::filesystem::path get_model_cache_dir(const std::string &model_name);
// As get_model_cache_dir, and creates the directory with its parents.
std::filesystem::path get_cache_dir(const std::string &model_name = DEFAULT_MODEL);

// Duration predictor, text encoder, vector estimator, vocoder.
const std::vector<std::string> &get_all_onnx_module_relative_paths();
// True when the four ONNX files exist in model_dir (the configuration, indexer and voice styles
// are not checked here).
bool has_all_onnx_modules(const std::filesystem::path &model_dir);

// The integer in the environment variable `name` (sign and surrounding white space allowed), or
// `default_value` when it is unset; an unparsable value (also the empty one) logs a warning and
// gives the default.
std::optional<int> parse_env_int(const std::string &name,
                                 std::optional<int> default_value = std::nullopt);

// "~" or "~/..." with the user's home directory in place of "~"; other paths unchanged.
std::filesystem::path expand_user(const std::string &path);

} // namespace sorrely
