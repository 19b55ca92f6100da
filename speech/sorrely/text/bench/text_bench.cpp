// Normalisation and validation of a long text, and chunking at growing lengths (the times should
// grow in proportion to the length).

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "sorrely/text/chunk.h"
#include "sorrely/text/unicode_processor.h"
#include "sorrely/text/utf8.h"

namespace {

// Mixed prose: ASCII, accented Latin, typographic quotes and dashes, an emoji, Korean and a
// little Cyrillic, so that every step has work to do.
std::string sample_text(std::size_t code_points) {
  static const std::string kParagraph =
      "Dr. Smith\u2019s caf\u00E9 \u2014 the \u201Cbest\u201D in town \U0001F600, e.g., "
      "for na\u00EFve visitors @ noon. It was 3 p.m. , and plan B. worked [mostly]! "
      "\uD55C\uAD6D\uC5B4 \uBB38\uC7A5\uC785\uB2C8\uB2E4. \u041F\u0440\u0438\u0432\u0435\u0442 "
      "\u043C\u0438\u0440\u2026 Why not?\n\n";
  std::string text;
  std::size_t length = 0;
  const std::size_t paragraph_length = sorrely::utf8::length(kParagraph);
  while (length < code_points) {
    text += kParagraph;
    length += paragraph_length;
  }
  std::u32string exact = sorrely::utf8::decode(text);
  exact.resize(code_points);
  return sorrely::utf8::encode(exact);
}

const sorrely::UnicodeProcessor &processor() {
  static const sorrely::UnicodeProcessor instance = [] {
    const auto path = std::filesystem::temp_directory_path() / "sorrely_text_bench_indexer.json";
    std::ofstream out(path);
    out << "[";
    for (int cp = 0; cp < 0x10000; ++cp)
      out << (cp ? "," : "") << (cp % 5 == 4 ? -1 : cp);
    out << "]";
    out.close();
    return sorrely::UnicodeProcessor(path);
  }();
  return instance;
}

void BM_PreprocessText(benchmark::State &state) {
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(processor().preprocess_text(text, "en"));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PreprocessText)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ValidateText(benchmark::State &state) {
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(processor().validate_text(text));
}
BENCHMARK(BM_ValidateText)->Arg(100000)->Unit(benchmark::kMillisecond);

// Validation normalises each distinct character on its own, so a text of many different
// characters (20992 CJK ideographs here) is its costliest case.
void BM_ValidateManyDistinct(benchmark::State &state) {
  std::u32string text;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    text.push_back(0x4E00 + i % 20992);
  const std::string utf8_text = sorrely::utf8::encode(text);
  for (auto _ : state)
    benchmark::DoNotOptimize(processor().validate_text(utf8_text));
}
BENCHMARK(BM_ValidateManyDistinct)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PreprocessAndValidate(benchmark::State &state) {
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(processor().validate_text(text));
    benchmark::DoNotOptimize(processor().preprocess_text(text, "en"));
  }
}
BENCHMARK(BM_PreprocessAndValidate)->Arg(100000)->Unit(benchmark::kMillisecond);

// The pipeline's real pattern: chunk the whole text, then ids for each chunk on its own.
void BM_ChunkThenIds(benchmark::State &state) {
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto &chunk : sorrely::chunk_text(text, 300)) {
      benchmark::DoNotOptimize(processor()({chunk}, "en"));
    }
  }
}
BENCHMARK(BM_ChunkThenIds)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ChunkText(benchmark::State &state) {
  const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(sorrely::chunk_text(text, 300));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ChunkText)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
