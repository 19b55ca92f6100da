// Timings of the audio engine's heavy command work and of its real-time callbacks, and a check
// that the render callback allocates nothing once running. Not part of the test suite.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "audio/capture.h"
#include "audio/play_decode.h"
#include "audio/playback.h"
#include "audio/sample_queue.h"
#include "audio/take_capture.h"
#include "tessra/base64.h"

// Every allocation of the program is counted, so a benchmark can tell whether the code it times
// allocated.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
} // namespace

void *operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace fernwick::audio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kMinute = 60 * kRate;
constexpr std::size_t kBlockFrames = 512;

float tone(std::size_t i) {
  return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
}

// audio_take_capture of one minute recorded at 48 kHz: swap, resample to 16 kHz, write, base64.
void BM_TakeCapture60s48k(benchmark::State &state) {
  std::vector<float> minute(kMinute);
  for (std::size_t i = 0; i < minute.size(); ++i)
    minute[i] = tone(i);
  CaptureBuffer buffer;
  std::atomic<std::uint32_t> rate{kRate};
  for (auto _ : state) {
    state.PauseTiming();
    buffer.samples = minute;
    state.ResumeTiming();
    auto result = take_capture(buffer, rate);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TakeCapture60s48k)->Unit(benchmark::kMillisecond);

// audio_play's work on the dispatcher for a one-minute 48 kHz stereo 16-bit WAV: trim, base64,
// WAV parsing and the mix to mono.
void BM_PlayDecode60sStereo48k(benchmark::State &state) {
  std::vector<std::uint8_t> wav;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint32_t data_size = kMinute * 2 * 2;
  wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
  put(36 + data_size, 4);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(kRate, 4);
  put(kRate * 4, 4);
  put(4, 2);
  put(16, 2);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  put(data_size, 4);
  for (std::size_t i = 0; i < kMinute; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(tone(i) * 32767.0f));
    put(v, 2);
    put(v, 2);
  }
  const std::string text = tessra::base64_encode(wav) + "\n";
  for (auto _ : state) {
    auto decoded = decode_play_audio(text);
    if (!decoded.has_value() || decoded->samples.size() != kMinute)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlayDecode60sStereo48k)->Unit(benchmark::kMillisecond);

// The input callback's work for one 512-frame stereo block (float and signed 16-bit).
template <class T> void BM_InputBlock512Stereo(benchmark::State &state) {
  std::vector<T> block(kBlockFrames * 2);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<T>(std::is_floating_point_v<T> ? tone(i) : tone(i) * 30000.0f);
  }
  CaptureBuffer buffer;
  std::atomic<bool> guard{false};
  std::size_t blocks = 0;
  for (auto _ : state) {
    append_mono(buffer, guard, std::span<const T>(block), 2);
    // Keep the buffer at about a minute, as a page that takes its recording would.
    if (++blocks % 4096 == 0) {
      state.PauseTiming();
      buffer.samples.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlockFrames));
}
BENCHMARK(BM_InputBlock512Stereo<float>);
BENCHMARK(BM_InputBlock512Stereo<std::int16_t>);

// The render callback's work for one 512-frame stereo block, with the allocations it made once
// the queue is in steady state (appends that fit the ring) reported as allocs_per_block.
template <class T> void BM_RenderBlock512Stereo(benchmark::State &state) {
  SampleQueue queue;
  std::vector<float> second(kRate);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = tone(i);
  queue.append(second);
  queue.append(second); // the ring now has room for more than a second
  std::vector<T> block(kBlockFrames * 2);
  platform::OutputBlock out{std::span<T>(block)};
  SpeakGuard guard{std::make_shared<std::atomic<bool>>(true),
                   std::make_shared<std::atomic<std::int64_t>>(0), kRate};
  std::uint64_t allocations = 0;
  std::size_t rendered = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    render_block(queue, out, 2, &guard, std::chrono::milliseconds(40), steady_now_ns());
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(block.data());
    if (++rendered % 80 == 0) {
      state.PauseTiming();
      queue.append(second); // refill before the queue runs dry; fits the existing ring
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  if (allocations != 0)
    state.SkipWithError("the render callback allocated");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlockFrames));
}
BENCHMARK(BM_RenderBlock512Stereo<float>);
BENCHMARK(BM_RenderBlock512Stereo<std::int16_t>);

} // namespace
} // namespace fernwick::audio

BENCHMARK_MAIN();
