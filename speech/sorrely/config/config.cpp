/*
 * Turns the model catalogue and the process environment into the values the engine runs with:
 * repository, revision, thread counts and cache folder. The repository, the revision override and
 * the thread counts are fixed during static initialization, while the cache folder and
 * parse_env_int look at the environment on each call. Model lookups go through one catalogue
 * search that throws for an unknown name. Thread count texts that cannot be used leave a warning
 * stored beside the empty value, and log_thread_count_warnings emits it later.
 */
#include "sorrely/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/text/quote.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;

// Keeps unset (no value) apart from set but empty (an empty string); the integer settings warn
// about the second and stay silent about the first. The text is copied because a later change to
// the environment may invalidate getenv's pointer.
std::optional<std::string> env_value(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr)
    return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_non_empty(const char *name) {
  auto v = env_value(name);
  if (!v || v->empty())
    return std::nullopt;
  return v;
}

// An empty HOME counts as unset, so the password database is asked next.
std::string home_of_current_user() {
  if (auto home = env_non_empty("HOME"))
    return *home;
  if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  throw RuntimeError("Cannot find the home directory: HOME is not set");
}

// Accepts the whole text or nothing: " -12\n" gives -12, while "+", "1 2" and "12ms" give no
// value.
std::optional<int> parse_int(const std::string &text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin]))
    ++begin;
  while (end > begin && is_space(text[end - 1]))
    --end;
  std::size_t i = begin;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  if (i == end)
    return std::nullopt;
  long long value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after every digit, so value cannot overflow long long however long the text is. One
    // more than INT_MAX passes here because the sign is not applied yet: "-2147483648" is valid,
    // and "2147483648" is refused by the range check below.
    if (value > static_cast<long long>(INT_MAX) + 1)
      return std::nullopt;
  }
  if (negative)
    value = -value;
  if (value > INT_MAX || value < INT_MIN)
    return std::nullopt;
  return static_cast<int>(value);
}

} // namespace

// Read once, before main, like every other setting of the engine's start.
const std::string DEFAULT_MODEL_REPO =
    env_non_empty("SORRELY_MODEL_REPO").value_or(get_model_config(DEFAULT_MODEL).repo);
const std::optional<std::string> MODEL_REVISION_ENV_OVERRIDE =
    env_non_empty("SORRELY_MODEL_REVISION");
namespace {
// The whole setting is kept, not just its number, so that the warning survives until logging is
// possible. These two must stay above the DEFAULT_* constants copied from them, since variables in
// one file are initialized in order of definition.
const ThreadCountSetting kIntraOpThreads =
    parse_thread_count("SORRELY_INTRA_OP_THREADS", env_value("SORRELY_INTRA_OP_THREADS"));
const ThreadCountSetting kInterOpThreads =
    parse_thread_count("SORRELY_INTER_OP_THREADS", env_value("SORRELY_INTER_OP_THREADS"));
} // namespace
const std::optional<int> DEFAULT_INTRA_OP_NUM_THREADS = kIntraOpThreads.value;
const std::optional<int> DEFAULT_INTER_OP_NUM_THREADS = kInterOpThreads.value;

// The reference points into MODEL_CONFIGS itself, so callers may keep it.
const ModelConfig &get_model_config(const std::string &model_name) {
  for (const auto &row : MODEL_CONFIGS) {
    if (row.name == model_name)
      return row;
  }
  throw ValueError(fmt::format("Invalid model: '{}'. Available models: {}", model_name,
                               fmt::join(AVAILABLE_MODELS, ", ")));
}

const std::string &get_model_repo(const std::string &model_name) {
  return get_model_config(model_name).repo;
}

std::string get_model_revision(const std::string &model_name) {
  // Looked up even when the override is set, so an unknown model name throws either way.
  const auto &pinned = get_model_config(model_name).revision;
  return MODEL_REVISION_ENV_OVERRIDE.value_or(pinned);
}

bool is_multilingual_model(const std::string &model_name) {
  return get_model_config(model_name).multilingual;
}

// Also resolves another user's home: in "~ann/models" the slash is at 4, so user is "ann" and
// "models" is appended to that home. With "~/models" the user part is empty and the current user's
// home is taken.
fs::path expand_user(const std::string &path) {
  if (path.empty() || path[0] != '~')
    return path;
  const auto slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = home_of_current_user();
  } else {
    const passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr)
      return path; // unknown user: left as written
    home = pw->pw_dir;
  }
  return slash == std::string::npos ? fs::path(home) : fs::path(home) / path.substr(slash + 1);
}

fs::path get_model_cache_dir(const std::string &model_name) {
  if (auto dir = env_non_empty("SORRELY_CACHE_DIR"))
    return expand_user(*dir);
  return fs::path(home_of_current_user()) / ".cache" / get_model_config(model_name).cache_dir;
}

fs::path get_cache_dir(const std::string &model_name) {
  const fs::path dir = get_model_cache_dir(model_name);
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated calls are fine.
  fs::create_directories(dir, ec);
  if (ec) {
    if (ec == std::errc::permission_denied) {
      throw PermissionError(fmt::format("Permission denied: '{}'", dir.string()));
    }
    throw RuntimeError(
        fmt::format("Cannot create cache directory {}: {}", dir.string(), ec.message()));
  }
  get_logger("config")->debug("Using cache directory: {}", dir.string());
  return dir;
}

const std::vector<std::string> &get_all_onnx_module_relative_paths() {
  static const std::vector<std::string> paths = {DP_ONNX_REL_PATH, TEXT_ENC_ONNX_REL_PATH,
                                                 VECTOR_EST_ONNX_REL_PATH, VOCODER_ONNX_REL_PATH};
  return paths;
}

bool has_all_onnx_modules(const fs::path &model_dir) {
  // Collects every missing file instead of stopping at the first, so one debug line names them
  // all.
  std::vector<std::string> missing;
  for (const auto &rel : get_all_onnx_module_relative_paths()) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!fs::exists(model_dir / rel, ec))
      missing.push_back(rel);
  }
  if (!missing.empty())
    get_logger("config")->debug("Missing ONNX files: {}", quoted_list(missing));
  return missing.empty();
}

ThreadCountSetting parse_thread_count(std::string_view name,
                                      const std::optional<std::string> &text) {
  if (!text)
    return {};
  // A negative count is no count: ONNX Runtime would be handed it unchanged.
  if (const auto value = parse_int(*text); value && *value >= 0)
    return {value, std::nullopt};
  return {std::nullopt,
          fmt::format("Invalid value for {}: {}. Using default: None", name, quote_text(*text))};
}

void log_thread_count_warnings() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto *setting : {&kIntraOpThreads, &kInterOpThreads}) {
      // The warning goes in as an argument, not as the format string, because it quotes the user's
      // text, which may contain braces.
      if (setting->warning)
        get_logger("config")->warn("{}", *setting->warning);
    }
  });
}

// Unlike parse_thread_count, negative numbers are accepted, so a caller that needs a narrower
// range must check it.
std::optional<int> parse_env_int(const std::string &name, std::optional<int> default_value) {
  const auto raw = env_value(name.c_str());
  if (!raw)
    return default_value;
  if (auto value = parse_int(*raw))
    return value;
  get_logger("config")->warn("Invalid value for {}: '{}'. Using default: {}", name, *raw,
                             default_value ? std::to_string(*default_value) : "None");
  return default_value;
}

} // namespace sorrely
