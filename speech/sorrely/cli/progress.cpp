/*
 * Prints the running commentary of a synthesis to a stdio stream, partly through callbacks that
 * the synthesis calls and partly in direct calls around it. synthesize_with_progress installs the
 * callbacks before planning, because the text facts are reported while the plan is made and the
 * chunk lines while it is carried out. The plan is printed between those two stages and the totals
 * come last.
 */
#include "progress.h"

#include <algorithm>

#include <fmt/format.h>

#include "sorrely/core/format.h"
#include "text_preview.h"

namespace sorrely::cli {
namespace {

// Flushing on every call matters for text without a newline: the opening half of a chunk line
// shows while that chunk is still being made.
template <typename... Args>
void print(std::FILE *out, fmt::format_string<Args...> format, Args &&...args) {
  fmt::print(out, format, std::forward<Args>(args)...);
  std::fflush(out);
}

} // namespace

// The callbacks keep a reference to tts and a copy of the FILE pointer, so both must outlive the
// last use of the returned object.
SynthesisProgress progress_lines(const TTS &tts, std::FILE *out) {
  SynthesisProgress progress;
  progress.text_read = [&tts, out](const TextFacts &facts) {
    if (facts.ignored_lang) {
      print(out, "⚠️  Model '{}' is English-only. Ignoring lang='{}'.\n", tts.model_name(),
            *facts.ignored_lang);
    }
    print(out, "📝 Input text length: {} characters\n", facts.length);
    if (facts.lang) {
      print(out, "🌐 Language: {}\n", *facts.lang);
    } else {
      print(out, "🌐 Model: {} (English only)\n", tts.model_name());
    }
  };
  // The index counts from 0, so the first of 3 chunks shows as [1/3]. The line is left open for
  // chunk_done to finish.
  progress.chunk_started = [out](std::size_t index, std::size_t count) {
    print(out, "   [{}/{}] Processing chunk... ", index + 1, count);
  };
  progress.chunk_done = [out](const SynthesizedChunk &chunk) {
    print(out, "✓ ({:.2f}s)\n", chunk.duration);
  };
  return progress;
}

void print_plan(const SynthesisPlan &plan, const SynthesisOptions &options, int sample_rate,
                std::FILE *out) {
  const std::size_t n = plan.chunks.size();
  print(out, "Split into {} chunk(s)\n", n);
  // A single chunk gets no preview. With 5 chunks the first 3 are previewed and the last line
  // counts 2 more.
  if (n > 1) {
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i)
      print(out, "Chunk {}: {}\n", i + 1, preview(plan.chunks[i], 60));
    if (n > 3)
      print(out, "... and {} more chunk(s)\n", n - 3);
  }
  print(out, "Synthesizing audio... Settings: steps={}, speed={:.2f}x, sample_rate={}Hz\n",
        options.total_steps, options.speed, sample_rate);
}

void print_totals(double duration, std::int64_t samples, std::FILE *out) {
  print(out, "Generation complete!\n");
  print(out, "Total duration: {:.2f}s\n", duration);
  print(out, "Total samples: {}\n", group_thousands(samples));
  print(out, "Array shape: {}\n", py_shape({1, samples}));
}

SynthesisResult synthesize_with_progress(const TTS &tts, const std::string &text,
                                         const Style &style, SynthesisOptions options,
                                         std::FILE *out) {
  // options is a copy, so replacing its callbacks leaves the caller's own untouched.
  options.progress = progress_lines(tts, out);
  const SynthesisPlan plan = tts.plan(text, style, options);
  print_plan(plan, options, tts.sample_rate(), out);
  SynthesisResult result = tts.synthesize(plan, style, options);
  print_totals(result.duration, result.wav.shape[1], out);
  return result;
}

} // namespace sorrely::cli
