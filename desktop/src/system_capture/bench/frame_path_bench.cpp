// Cost of the system-capture audio path: the handler on the delivery thread (per 10 ms stereo
// buffer, as the sound server delivers it) and the capture thread's work per 100 ms pass.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "system_capture/frame_builder.h"
#include "system_capture/frame_handler.h"

namespace {
using namespace fernwick;

void BM_FrameHandlerPer10ms(benchmark::State &state) {
  const std::size_t n = 480;
  std::vector<float> planar(2 * n, 0.25f);
  std::vector<std::uint8_t> bytes(planar.size() * sizeof(float));
  std::memcpy(bytes.data(), planar.data(), bytes.size());
  auto raw = std::make_shared<system_capture::RawAudioBuffer>();
  system_capture::FrameHandler handler(raw);
  int buffers = 0;
  for (auto _ : state) {
    handler.on_sample_buffer({n, bytes}, platform::StreamOutputType::Audio);
    if (++buffers == 10) { // the capture thread empties the buffer every 100 ms
      benchmark::DoNotOptimize(raw->take());
      buffers = 0;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}
BENCHMARK(BM_FrameHandlerPer10ms);

void BM_CapturePassPer100ms(benchmark::State &state) {
  const std::vector<float> block(4800, 0.25f);
  system_capture::FrameBuilder builder;
  for (auto _ : state)
    benchmark::DoNotOptimize(builder.push(block));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(block.size()));
}
BENCHMARK(BM_CapturePassPer100ms);

} // namespace

BENCHMARK_MAIN();
