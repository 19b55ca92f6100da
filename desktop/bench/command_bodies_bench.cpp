// The large command bodies without the bridge, at 50 MB: what the argument reader, the library
// file and audio_play's decode cost by themselves, so that a bridge figure can be split between
// the transport and the body. Not part of the test suite.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "audio/play_decode.h"
#include "large_wav.h"
#include "library_file/library_file.h"
#include "test_support.h"

namespace fernwick {
namespace {

constexpr std::size_t kSize = 50u << 20;

void BM_ArgumentText50MB(benchmark::State &state) {
  const nlohmann::json args{{"json", std::string(kSize, 'x')}};
  for (auto _ : state) {
    const app::ArgumentReader reader("tessra_icloud_save", args, false);
    auto text = reader.text("json");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ArgumentText50MB)->Unit(benchmark::kMillisecond);

void BM_LibrarySaveLoad50MB(benchmark::State &state) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  const std::string text(kSize, 'x');
  const bool load = state.range(0) == 1;
  if (load)
    (void)library_file::tessra_icloud_save(text);
  for (auto _ : state) {
    auto answer =
        load ? library_file::tessra_icloud_load() : library_file::tessra_icloud_save(text);
    if (!answer)
      state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_LibrarySaveLoad50MB)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"load"})
    ->Unit(benchmark::kMillisecond);

void BM_PlayDecode50MB(benchmark::State &state) {
  std::string wav = bench::wav_base64(kSize);
  if (state.range(0) == 1)
    wav.back() = '*';
  for (auto _ : state) {
    auto decoded = audio::decode_play_audio(wav);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_PlayDecode50MB)->Arg(0)->Arg(1)->ArgNames({"invalid"})->Unit(benchmark::kMillisecond);

void BM_JsonString50MB(benchmark::State &state) {
  // Building the answer value of a 50 MB load and dropping it: what a copy of the text costs.
  const std::string text(kSize, 'x');
  for (auto _ : state) {
    nlohmann::json value(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_JsonString50MB)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace fernwick

BENCHMARK_MAIN();
