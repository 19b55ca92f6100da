#pragma once

// The synthesis pipeline: one text of up to MAX_TEXT_LENGTH characters in, one mono waveform out.
// The text is checked, split into chunks along paragraphs and sentences, each chunk synthesised
// by the engine, and the chunks joined with silence. The pipeline prints nothing: it reports its
// steps through the callbacks of SynthesisProgress, and hands out each chunk's audio as soon as
// it is made (TTS::stream); the whole-text call collects those chunks into one waveform.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/base/errors.h"
#include "sorrely/base/tensor.h"
#include "sorrely/config/config.h"
#include "sorrely/core/engine.h"
#include "sorrely/core/sound_file.h"
#include "sorrely/core/work_bounds.h"

namespace sorrely {

// What plan() has learnt of the text once the blank and language checks have passed, before the
// others run.
struct TextFacts {
  std::size_t length = 0;          // in characters (code points)
  std::optional<std::string> lang; // the language the chunks are tagged with; absent for the
                                   // English-only model
  // The language an English-only model was given and ignores (any but "en").
  std::optional<std::string> ignored_lang;
};

// One chunk's audio as the pipeline hands it out, in order; `samples` is valid during the call.
struct SynthesizedChunk {
  std::size_t index = 0;          // 0-based position in the plan
  std::size_t count = 0;          // chunks in the plan
  std::span<const float> samples; // the chunk's waveform at the model's sample rate
  std::size_t silence_after = 0;  // samples of silence that follow it; 0 after the last chunk
  double duration = 0;            // the chunk's predicted duration in seconds
};

// The steps of a synthesis as they happen, for a caller that shows progress. Each member may be
// empty; none of them changes the audio or stops the work.
struct SynthesisProgress {
  std::function<void(const TextFacts &)> text_read;                        // in plan()
  std::function<void(std::size_t index, std::size_t count)> chunk_started; // before the engine runs
  std::function<void(const SynthesizedChunk &)> chunk_done;                // once its audio is made
};

// Receives each chunk of TTS::stream; returns whether to go on. Stopping ends the synthesis after
// the chunk at hand.
using ChunkCallback = std::function<bool(const SynthesizedChunk &)>;

struct SynthesisOptions {
  int total_steps = DEFAULT_TOTAL_STEPS;
  double speed = DEFAULT_SPEED;
  std::optional<int> max_chunk_length; // absent: the language's default
  double silence_duration = DEFAULT_SILENCE_DURATION;
  std::optional<std::string> lang;
  // The starting noise of every chunk is drawn from a generator seeded with this, so equal seeds
  // give equal audio. Absent: from the engine's process-wide generator, seeded unpredictably, so
  // two syntheses of the same text differ slightly.
  std::optional<std::uint64_t> seed;
  // The most audio this synthesis may produce: plan() refuses a text whose estimate exceeds it,
  // and a chunk that would take the audio past it ends the synthesis with WorkLimitError.
  double max_audio_seconds = kMaxAudioSeconds;
  // Asked before each chunk; when it answers true the synthesis ends with CancelledError. The
  // server stops the work of a client that went away with it.
  std::function<bool()> should_stop;
  SynthesisProgress progress;
};

// What a synthesis will do, decided before any of it is done: the text's chunks, the effective
// language and the estimate of the audio it asks for.
struct SynthesisPlan {
  std::vector<std::string> chunks;
  std::optional<std::string> lang; // as the engine gets it (absent for the English-only model)
  WorkEstimate work;
};

struct SynthesisResult {
  FloatTensor wav; // shape [1, N], mono at sample_rate()
  double duration; // seconds, from the predictions plus silences
};

// What TTS::stream handed out.
struct StreamSummary {
  std::size_t chunks = 0;   // chunks handed out
  std::int64_t samples = 0; // their samples and the silences handed out with them
  double duration = 0;      // seconds, from the predictions plus the silences handed out
  bool completed = false;   // every chunk of the plan was handed out
};

class TTS {
public:
  // ValueError for a model name outside AVAILABLE_MODELS. Without model_dir the model's cache
  // directory is used (and created). Errors of loading pass through unchanged. A missing model
  // is downloaded as `download` says (see load_model).
  explicit TTS(const std::string &model_name = DEFAULT_MODEL,
               std::optional<std::filesystem::path> model_dir = {}, bool auto_download = true,
               std::optional<int> intra_op_threads = DEFAULT_INTRA_OP_NUM_THREADS,
               std::optional<int> inter_op_threads = DEFAULT_INTER_OP_NUM_THREADS,
               const hub::HubOptions &download = hub::HubOptions::from_env());

  TTS(TTS &&) noexcept = default;
  TTS &operator=(TTS &&) noexcept = default;

  // Checks the arguments in a fixed order (the first failing check decides the error: ValueError,
  // TypeError for an empty style), then synthesises chunk by chunk. Keeps no state between calls;
  // callers sharing one TTS between threads serialise calls.
  SynthesisResult synthesize(const std::string &text, const Style &style,
                             const SynthesisOptions &options = {}) const {
    return synthesize(plan(text, style, options), style, options);
  }
  // The checks and the chunking of synthesize, without touching the engine: callers plan before
  // they wait for their turn. Ends with WorkLimitError when the text's estimate asks for more
  // than options.max_audio_seconds of audio. Calls options.progress.text_read once the blank and
  // language checks have passed.
  SynthesisPlan plan(const std::string &text, const Style &style,
                     const SynthesisOptions &options = {}) const;
  // Synthesises a plan made by plan() with the same style and options: stream() collecting every
  // chunk and the silences between them into one waveform.
  SynthesisResult synthesize(const SynthesisPlan &plan, const Style &style,
                             const SynthesisOptions &options = {}) const;
  // Synthesises a plan made by plan() chunk by chunk, handing each chunk to on_chunk as soon as
  // it is made; ends early, after a chunk, when on_chunk answers false. Before each chunk
  // options.should_stop is asked (CancelledError when it answers true). Each chunk may only take
  // what is left of options.max_audio_seconds (WorkLimitError otherwise).
  StreamSummary stream(const SynthesisPlan &plan, const Style &style,
                       const SynthesisOptions &options, const ChunkCallback &on_chunk) const;
  SynthesisResult operator()(const std::string &text, const Style &style,
                             const SynthesisOptions &options = {}) const {
    return synthesize(text, style, options);
  }

  // A built-in voice of the model directory, read from disk at each call.
  Style get_voice_style(const std::string &name) const;
  Style get_voice_style_from_path(const std::filesystem::path &path) const;
  // The built-in voice names, sorted, as they were at construction.
  const std::vector<std::string> &voice_style_names() const { return voice_style_names_; }

  // Writes wav at this model's sample rate (see the free save_audio).
  void save_audio(const FloatTensor &wav, const std::filesystem::path &path) const;

  int sample_rate() const { return sample_rate_; }
  const std::string &model_name() const { return model_name_; }
  const std::filesystem::path &model_dir() const { return model_dir_; }
  bool is_multilingual() const { return is_multilingual_; }
  const Engine &engine() const { return engine_; }

private:
  std::string model_name_;
  bool is_multilingual_ = false;
  std::filesystem::path model_dir_;
  Engine engine_;
  int sample_rate_ = 0;
  std::vector<std::string> voice_style_names_;
};

// The error synthesize raises for a step count outside MIN_TOTAL_STEPS..MAX_TOTAL_STEPS, for
// callers that hold a count too large for an int: `count` is the number in decimal.
ValueError total_steps_error(std::string_view count);

} // namespace sorrely
