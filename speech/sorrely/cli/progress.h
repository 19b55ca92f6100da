#pragma once

// The progress lines of a verbose synthesis (`say` and `tts` with --verbose), written as the
// pipeline reports its steps. Each line is flushed at once: the steps they announce can take long.

#include <cstdint>
#include <cstdio>
#include <string>

#include "sorrely/core/tts.h"

namespace sorrely::cli {

// The lines the pipeline's own steps call for: the text's length and language while it is
// planned, and "[i/n] Processing chunk... ✓ (1.23s)" for each chunk.
SynthesisProgress progress_lines(const TTS &tts, std::FILE *out);

// The chunking and the settings, once the plan is made and before the first chunk.
void print_plan(const SynthesisPlan &plan, const SynthesisOptions &options, int sample_rate,
                std::FILE *out);

// The totals once every chunk is made.
void print_totals(double duration, std::int64_t samples, std::FILE *out);

// tts.synthesize(text, style, options) with every progress line above on `out`.
SynthesisResult synthesize_with_progress(const TTS &tts, const std::string &text,
                                         const Style &style, SynthesisOptions options,
                                         std::FILE *out);

} // namespace sorrely::cli
