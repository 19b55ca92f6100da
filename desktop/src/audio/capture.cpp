/*
 * Opens and closes the microphone stream and mixes what it delivers into the shared mono buffer.
 * start_capture goes through build_input, which hands the audio service a callback; from then on
 * blocks arrive on the service's thread and reach the buffer through append_mono, under the
 * buffer's lock. The guard flag and its end time, both set by playback, decide which blocks are
 * dropped.
 */
#include "audio/capture.h"

#include <algorithm>
#include <variant>

#include "audio/device_select.h"
#include "audio/sample_convert.h"

namespace fernwick::audio {
namespace {

// Averages each group of n samples into one. With 2 channels a block of 5 samples makes (5 + 1) /
// 2 = 3 groups, and a lone last sample of 0.6 is stored as 0.3.
template <class T>
void append_mono_block(CaptureBuffer &buffer, const std::atomic<bool> &guard,
                       std::span<const T> block, std::uint16_t channels) {
  if (guard.load(std::memory_order_relaxed))
    return;
  PoisonMutex::Lock lock(buffer.mutex);
  // Once an exception has poisoned the lock, later blocks are dropped here.
  if (lock.poisoned())
    return;
  // Zero channels count as one, since n is both a divisor and the loop's step.
  const std::size_t n = channels == 0 ? 1 : channels;
  const auto divisor = static_cast<float>(n);
  auto &out = buffer.samples;
  const std::size_t groups = (block.size() + n - 1) / n;
  // Grow geometrically ourselves: reserve() of the exact size would reallocate every block.
  if (out.capacity() - out.size() < groups) {
    // With size 900, capacity 1000 and 256 new groups this reserves max(1156, 2000) = 2000.
    out.reserve(std::max(out.size() + groups, out.capacity() * 2));
  }
  for (std::size_t i = 0; i < block.size(); i += n) {
    const std::size_t end = std::min(i + n, block.size());
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j)
      sum += to_float(block[j]);
    out.push_back(sum / divisor);
  }
}

} // namespace

void append_mono(CaptureBuffer &buffer, const std::atomic<bool> &guard,
                 const platform::InputBlock &block, std::uint16_t channels) {
  std::visit([&](auto samples) { append_mono_block(buffer, guard, samples, channels); }, block);
}

Result<std::unique_ptr<platform::AudioStream>> build_input(platform::AudioHost &host,
                                                           const Shared &shared,
                                                           const std::optional<std::string> &device,
                                                           const LogSink &log) {
  const auto id = select_device(host, device, platform::Direction::Input);
  if (!id)
    return Unexpected("no input device available");
  const auto config = host.default_config(*id, platform::Direction::Input);
  if (!config)
    return Unexpected("default_input_config: " + config.error());
  // Stored before the stream exists, so the rate is in place when the first block arrives. It
  // stays changed even if a later step fails.
  shared.sample_rate->store(config->sample_rate, std::memory_order_relaxed);
  if (!platform::is_block_format(config->format)) {
    return Unexpected("unsupported input sample format: " +
                      std::string(platform::format_name(config->format)));
  }

  // The callback keeps its own copies of the handles and the channel count, because it outlives
  // this call. A block's recording time is now minus its delay: delivered at 1000 ms with a 30 ms
  // delay it dates from 970 ms, and is dropped if the guard ended at 980 ms. The acquire load of
  // the guard pairs with the release store in render_frames, so a lowered guard comes with its
  // matching end time.
  platform::InputCallback data =
      [buffer = shared.buffer, guard = shared.guard, until = shared.guard_until,
       channels = config->channels](const platform::InputBlock &block, platform::BlockTime time) {
        // Captured while the guarded audio could still be heard, though delivered after the guard
        // went down: dropped like a guarded block.
        if (!guard->load(std::memory_order_acquire) &&
            steady_now_ns() - time.delay.count() < until->load(std::memory_order_acquire))
          return;
        try {
          append_mono(*buffer, *guard, block, channels);
        } catch (...) {
          // Out of memory while growing the buffer: the block is lost and the buffer's lock is
          // marked unusable. Nothing may escape into the audio service's thread.
        }
      };
  platform::ErrorCallback error = [log](const std::string &text) {
    log("[audio] input stream error: " + text);
  };
  auto stream = host.build_input_stream(*id, *config, std::move(data), std::move(error));
  if (!stream)
    return Unexpected("build_input_stream: " + stream.error());
  return stream;
}

void start_capture(platform::AudioHost &host, const Shared &shared,
                   std::unique_ptr<platform::AudioStream> &input,
                   const std::optional<std::string> &device, const LogSink &log) {
  input.reset();
  auto built = build_input(host, shared, device, log);
  if (!built) {
    log("[audio] start_capture: " + built.error());
    return;
  }
  std::unique_ptr<platform::AudioStream> stream = std::move(*built);
  if (const auto started = stream->play(); !started) {
    log("[audio] input play failed: " + started.error());
    return;
  }
  // Only a stream that has started is handed over; after either failure above, input stays empty.
  input = std::move(stream);
  shared.capturing->store(true, std::memory_order_relaxed);
}

void stop_capture(const Shared &shared, std::unique_ptr<platform::AudioStream> &input) {
  // The stream is released before the flag falls, so this call never reports capture as over while
  // still holding it.
  input.reset();
  shared.capturing->store(false, std::memory_order_relaxed);
}

} // namespace fernwick::audio
