#include "sorrely/core/tts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/core/format.h"
#include "sorrely/core/voice_styles.h"
#include "sorrely/text/chunk.h"
#include "sorrely/text/normalize.h"
#include "sorrely/text/quote.h"
#include "sorrely/text/utf8.h"
#include "sorrely/text/whitespace.h"

namespace sorrely {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("pipeline"); }

fs::path resolve_model_dir(const std::string &model_name,
                           const std::optional<fs::path> &model_dir) {
  return model_dir ? *model_dir : get_cache_dir(model_name);
}

} // namespace

TTS::TTS(const std::string &model_name, std::optional<fs::path> model_dir, bool auto_download,
         std::optional<int> intra_op_threads, std::optional<int> inter_op_threads,
         const hub::HubOptions &download)
    : model_name_(model_name),
      is_multilingual_(is_multilingual_model(model_name)), // rejects unknown names first
      model_dir_(resolve_model_dir(model_name, model_dir)),
      engine_(load_model(model_dir_, auto_download, intra_op_threads, inter_op_threads, model_name,
                         download)),
      sample_rate_(engine_.sample_rate()),
      voice_style_names_(list_available_voice_style_names(model_dir_)) {}

Style TTS::get_voice_style(const std::string &name) const {
  return load_voice_style_from_name(model_dir_, name);
}

Style TTS::get_voice_style_from_path(const fs::path &path) const {
  return load_voice_style_from_json_file(path);
}

void TTS::save_audio(const FloatTensor &wav, const fs::path &path) const {
  sorrely::save_audio(wav, sample_rate_, path);
}

ValueError total_steps_error(std::string_view count) {
  return ValueError(fmt::format(
      "total_steps must be between {} and {}, got {}. Higher values = better quality but slower.",
      MIN_TOTAL_STEPS, MAX_TOTAL_STEPS, count));
}

SynthesisPlan TTS::plan(const std::string &text, const Style &style,
                        const SynthesisOptions &options) const {
  if (is_blank(text))
    throw TextError(TextError::Reason::kEmpty, "Text cannot be empty");

  std::optional<std::string> lang = options.lang;
  if (!lang)
    lang = is_multilingual_ ? UNKNOWN_LANGUAGE : DEFAULT_LANGUAGE;
  TextFacts facts;
  if (is_multilingual_) {
    // The tagging step owns the language check and its message; an empty text is enough to run it.
    text::add_language_token(std::u32string_view{}, *lang);
    facts.lang = lang;
  } else if (*lang != "en") {
    facts.ignored_lang = lang;
  }
  facts.length = utf8::decode(text).size();
  if (options.progress.text_read)
    options.progress.text_read(facts);

  if (facts.length > static_cast<std::size_t>(MAX_TEXT_LENGTH)) {
    throw TextError(
        TextError::Reason::kTooLong,
        fmt::format("Text length ({}) exceeds maximum allowed length ({}). Please split your text "
                    "into smaller chunks.",
                    facts.length, MAX_TEXT_LENGTH));
  }
  if (style.empty()) {
    throw TypeError(
        "voice_style must be a Style object, got an empty Style. Use get_voice_style() to load a "
        "style.");
  }
  if (options.total_steps < MIN_TOTAL_STEPS || options.total_steps > MAX_TOTAL_STEPS) {
    throw total_steps_error(std::to_string(options.total_steps));
  }
  const double silence = options.silence_duration;
  if (!std::isfinite(silence) || silence < 0) {
    throw ValueError(
        fmt::format("silence_duration must be non-negative, got {}", py_float(silence)));
  }
  // A silence this long could not be held in memory; refuse it rather than fail mid-way.
  const double silence_samples = std::trunc(silence * sample_rate_);
  if (silence_samples > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw ValueError(fmt::format("silence_duration is too large, got {}", py_float(silence)));
  }
  const auto [valid, unsupported] = engine_.text_processor().validate_text(text);
  if (!valid) {
    throw TextError(TextError::Reason::kUnsupportedCharacters,
                    fmt::format("Found {} unsupported character(s): {}", unsupported.size(),
                                quoted_list(unsupported)));
  }

  const int max_chunk_length = options.max_chunk_length.value_or(
      facts.lang == "ko" ? DEFAULT_MAX_CHUNK_LENGTH_KO : DEFAULT_MAX_CHUNK_LENGTH);
  SynthesisPlan plan;
  plan.chunks = chunk_text(text, max_chunk_length);
  plan.lang = facts.lang;
  // A speed the engine will refuse at the first chunk is estimated at the slowest valid one.
  const double speed =
      std::isfinite(options.speed) && options.speed >= MIN_SPEED ? options.speed : MIN_SPEED;
  plan.work = estimate_work(plan.chunks, speed, silence);
  check_work(plan.work, options.max_audio_seconds, "the text");
  return plan;
}

StreamSummary TTS::stream(const SynthesisPlan &plan, const Style &style,
                          const SynthesisOptions &options, const ChunkCallback &on_chunk) const {
  const auto &chunks = plan.chunks;
  const double silence = options.silence_duration;
  const auto gap = static_cast<std::size_t>(std::trunc(silence * sample_rate_));
  const std::size_t n = chunks.size();
  const double silence_total = silence * static_cast<double>(n > 0 ? n - 1 : 0);
  const SynthesisProgress &progress = options.progress;

  std::optional<NoiseGenerator> seeded;
  if (options.seed)
    seeded.emplace(*options.seed);
  NoiseGenerator *noise = seeded ? &*seeded : nullptr;

  StreamSummary summary;
  double speech = 0.0; // the chunks' predicted seconds, without the silences
  for (std::size_t i = 0; i < n; ++i) {
    if (progress.chunk_started)
      progress.chunk_started(i, n);
    logger()->debug("Processing chunk {}/{}", i + 1, n);
    if (options.should_stop && options.should_stop()) {
      throw CancelledError(fmt::format("synthesis stopped before chunk {} of {}", i + 1, n));
    }
    // Whatever the model predicts, the whole stays within the limit.
    const double allowance = options.max_audio_seconds - silence_total - speech;
    auto [wav, durations] = engine_({chunks[i]}, style, options.total_steps, options.speed,
                                    plan.lang, allowance, noise);
    if (wav.rank() != 2 || wav.shape[0] != 1) {
      throw RuntimeError(
          fmt::format("Expected wav shape (1, samples), got {}", py_shape(wav.shape)));
    }
    const SynthesizedChunk chunk{i, n, wav.data, i + 1 < n ? gap : 0, durations.data.at(0)};
    speech += chunk.duration;
    ++summary.chunks;
    summary.samples += static_cast<std::int64_t>(chunk.samples.size() + chunk.silence_after);
    if (progress.chunk_done)
      progress.chunk_done(chunk);
    if (!on_chunk(chunk))
      break;
  }
  summary.completed = summary.chunks == n;
  // The silences are added last, as one product, as the whole-text total always was.
  const std::size_t silences = summary.completed ? (n > 0 ? n - 1 : 0) : summary.chunks;
  summary.duration = speech + silence * static_cast<double>(silences);
  return summary;
}

SynthesisResult TTS::synthesize(const SynthesisPlan &plan, const Style &style,
                                const SynthesisOptions &options) const {
  // The waveform is built in place: its space is reserved at the estimate (address space only;
  // pages are touched as audio arrives), and each chunk is appended and dropped at once, so
  // memory peaks at the waveform plus one chunk. A model that speaks longer than the estimate
  // only makes the vector grow.
  FloatTensor joined;
  try {
    const double expected = std::min(plan.work.total_seconds(), options.max_audio_seconds);
    joined.data.reserve(static_cast<std::size_t>(std::max(expected, 0.0) * sample_rate_));
  } catch (const std::exception &) {
    // No room to reserve that much at once: grow as the audio comes.
  }
  const StreamSummary summary =
      stream(plan, style, options, [&joined](const SynthesizedChunk &chunk) {
        joined.data.insert(joined.data.end(), chunk.samples.begin(), chunk.samples.end());
        joined.data.insert(joined.data.end(), chunk.silence_after, 0.0f);
        return true;
      });
  joined.shape = {1, static_cast<std::int64_t>(joined.data.size())};
  return SynthesisResult{std::move(joined), summary.duration};
}

} // namespace sorrely
