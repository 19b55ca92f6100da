// The per-sample work of the real-time callbacks: mixing microphone blocks to mono, rendering
// queued samples into device blocks, and the ring queue between the audio thread and a render
// callback.

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/playback.h"
#include "audio/sample_queue.h"

namespace fernwick::audio {
namespace {

std::vector<float> buffer_of(CaptureBuffer &b) { return b.samples; }

TEST(AppendMono, MixesFloatBlocksByTheFullChannelCount) {
  struct Case {
    const char *name;
    std::vector<float> block;
    std::uint16_t channels;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"stereo pairs are averaged", {0.5f, 0.1f, -0.2f, 0.2f}, 2, {0.3f, 0.0f}},
      {"short last group still divides by two", {1, 1, 1, 1, 1}, 2, {1.0f, 1.0f, 0.5f}},
      {"mono passes through unclamped", {1.5f, -2.0f}, 1, {1.5f, -2.0f}},
      {"zero channels count as one", {0.25f, 0.75f}, 0, {0.25f, 0.75f}},
      {"three channels", {0.3f, 0.3f, 0.3f, 0.9f}, 3, {0.3f, 0.3f}},
      {"empty block appends nothing", {}, 2, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBuffer buffer;
    std::atomic<bool> guard{false};
    append_mono(buffer, guard, std::span<const float>(c.block), c.channels);
    const auto got = buffer_of(buffer);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
  }
}

TEST(AppendMono, ConvertsSixteenBitFormats) {
  CaptureBuffer buffer;
  std::atomic<bool> guard{false};
  const std::vector<std::int16_t> signed_block{-32768, 16384};
  append_mono(buffer, guard, std::span<const std::int16_t>(signed_block), 1);
  const std::vector<std::uint16_t> unsigned_block{0, 32768, 65535};
  append_mono(buffer, guard, std::span<const std::uint16_t>(unsigned_block), 1);
  EXPECT_EQ(buffer_of(buffer), (std::vector<float>{-1.0f, 0.5f, -1.0f, 0.0f, 32767.0f / 32768.0f}));

  // Stereo 16-bit is converted first, then averaged.
  CaptureBuffer stereo;
  const std::vector<std::int16_t> pair{16384, -16384, 32767};
  append_mono(stereo, guard, std::span<const std::int16_t>(pair), 2);
  EXPECT_EQ(buffer_of(stereo), (std::vector<float>{0.0f, 32767.0f / 32768.0f / 2.0f}));
}

TEST(AppendMono, DropsBlocksWhileGuardedAndAppendsAfterwards) {
  CaptureBuffer buffer;
  std::atomic<bool> guard{true};
  const std::vector<float> block{0.5f, 0.5f};
  append_mono(buffer, guard, std::span<const float>(block), 1);
  EXPECT_TRUE(buffer.samples.empty());
  guard = false;
  append_mono(buffer, guard, std::span<const float>(block), 1);
  EXPECT_EQ(buffer.samples.size(), 2u);
}

TEST(AppendMono, DropsBlocksOnceTheLockIsPoisoned) {
  CaptureBuffer buffer;
  std::atomic<bool> guard{false};
  try {
    PoisonMutex::Lock lock(buffer.mutex);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error &) {
  }
  const std::vector<float> block{0.5f};
  append_mono(buffer, guard, std::span<const float>(block), 1);
  EXPECT_TRUE(buffer.samples.empty());
}

template <class T>
std::vector<T> render(SampleQueue &queue, std::size_t samples, std::uint16_t channels,
                      SpeakGuard *guard = nullptr, std::chrono::milliseconds delay = {},
                      std::chrono::milliseconds now = {}) {
  std::vector<T> block(samples);
  render_block(queue, platform::OutputBlock(std::span<T>(block)), channels, guard, delay,
               std::chrono::nanoseconds(now).count());
  return block;
}

TEST(RenderBlock, WritesOneQueuedSamplePerFrameOnEveryChannel) {
  SampleQueue queue;
  const std::vector<float> samples{0.25f, -0.5f};
  queue.append(samples);
  // Two stereo frames carry the queue, the third is silence; the odd last sample is a frame.
  EXPECT_EQ(render<float>(queue, 7, 2),
            (std::vector<float>{0.25f, 0.25f, -0.5f, -0.5f, 0.0f, 0.0f, 0.0f}));
  queue.append(samples);
  EXPECT_EQ(render<float>(queue, 3, 2), (std::vector<float>{0.25f, 0.25f, -0.5f}));
}

TEST(RenderBlock, ConvertsToEachFormatWithItsOwnSilence) {
  const std::vector<float> values{1.2f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                                  -1.5f};
  {
    SampleQueue queue;
    queue.append(values);
    const auto out = render<float>(queue, 6, 1);
    EXPECT_EQ(out[0], 1.2f); // float streams are not clamped
    EXPECT_EQ(out[4], -1.5f);
    EXPECT_EQ(out[5], 0.0f);
  }
  {
    SampleQueue queue;
    queue.append(values);
    EXPECT_EQ(render<std::int16_t>(queue, 6, 1),
              (std::vector<std::int16_t>{32767, -32767, 16383, 0, -32767, 0}));
  }
  {
    SampleQueue queue;
    queue.append(values);
    EXPECT_EQ(render<std::uint16_t>(queue, 6, 1),
              (std::vector<std::uint16_t>{65535, 1, 49151, 32768, 1, 32768}));
  }
}

// At 1000 Hz one sample lasts 1 ms; every block here is heard 50 ms after it is rendered.
TEST(RenderBlock, LowersTheGuardOnceTheQueuedAudioHasBeenHeard) {
  using namespace std::chrono_literals;
  SampleQueue queue;
  SpeakGuard guard{std::make_shared<std::atomic<bool>>(true),
                   std::make_shared<std::atomic<std::int64_t>>(0), 1000};
  const auto raised = [&] { return guard.raised->load(); };
  queue.append(std::vector<float>(10, 0.1f));
  render<float>(queue, 8, 1, &guard, 50ms, 0ms);
  EXPECT_TRUE(raised()); // two samples left
  render<float>(queue, 2, 1, &guard, 50ms, 10ms);
  EXPECT_TRUE(raised()); // emptied, but its last sample is heard from 60 to 62 ms
  render<float>(queue, 4, 1, &guard, 50ms, 61ms);
  EXPECT_TRUE(raised());
  EXPECT_EQ(guard.until->load(), 0);
  render<float>(queue, 4, 1, &guard, 50ms, 62ms);
  EXPECT_FALSE(raised());
  EXPECT_EQ(guard.until->load(), std::chrono::nanoseconds(62ms).count());

  // Raised again with audio queued: it holds while there is audio and until that is heard.
  guard.raised->store(true);
  queue.append(std::vector<float>(3, 0.1f));
  render<float>(queue, 4, 1, &guard, 50ms, 100ms);
  EXPECT_TRUE(raised());
  render<float>(queue, 4, 1, &guard, 50ms, 153ms);
  EXPECT_FALSE(raised());

  // A guard raised with nothing queued (a guarded listen play) falls at the next block; a listen
  // stream has no guard to lower.
  guard.raised->store(true);
  render<float>(queue, 4, 1, nullptr, 50ms, 200ms);
  EXPECT_TRUE(raised());
  render<float>(queue, 4, 1, &guard, 50ms, 200ms);
  EXPECT_FALSE(raised());
}

TEST(SampleQueue, KeepsOrderAcrossGrowthAndWrapAround) {
  SampleQueue queue;
  std::vector<float> expected;
  float next = 0.0f;
  std::vector<float> played;
  // Append and drain in uneven steps so that the ring wraps and grows while holding samples.
  for (int round = 0; round < 40; ++round) {
    std::vector<float> chunk(static_cast<std::size_t>(300 + round * 97));
    for (auto &v : chunk)
      v = next++;
    queue.append(chunk);
    const auto block = render<float>(queue, static_cast<std::size_t>(500 + round * 13), 1);
    played.insert(played.end(), block.begin(), block.end());
  }
  while (queue.size() > 0) {
    const auto block = render<float>(queue, 1000, 1);
    played.insert(played.end(), block.begin(), block.end());
  }
  // Silence only ever appears where the queue ran dry; strip it and the sequence is unbroken.
  std::vector<float> heard;
  for (float v : played) {
    if (v != 0.0f || heard.empty())
      heard.push_back(v);
  }
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(next));
  for (std::size_t i = 0; i < heard.size(); ++i)
    ASSERT_EQ(heard[i], static_cast<float>(i));
}

TEST(SampleQueue, ConcurrentAppendAndRenderLoseNothing) {
  SampleQueue queue;
  constexpr int kChunks = 200;
  constexpr std::size_t kChunk = 333;
  std::thread producer([&] {
    float next = 1.0f;
    for (int c = 0; c < kChunks; ++c) {
      std::vector<float> chunk(kChunk);
      for (auto &v : chunk)
        v = next++;
      queue.append(chunk);
    }
  });
  std::vector<float> heard;
  const std::size_t total = kChunks * kChunk;
  // A queue that loses samples would keep this loop waiting for ever: it gives up after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (heard.size() < total && std::chrono::steady_clock::now() < deadline) {
    for (float v : render<float>(queue, 256, 1)) {
      if (v != 0.0f)
        heard.push_back(v);
    }
  }
  producer.join();
  ASSERT_EQ(heard.size(), total) << "samples stopped arriving";
  for (std::size_t i = 0; i < heard.size(); ++i)
    ASSERT_EQ(heard[i], static_cast<float>(i + 1));
}

} // namespace
} // namespace fernwick::audio
