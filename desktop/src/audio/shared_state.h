#pragma once

// The cells shared by the commands, the audio thread and the device callbacks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/poison_mutex.h"

namespace fernwick::audio {

// The steady clock in nanoseconds, the time base of the echo guard.
inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Mono microphone samples at the rate held in Shared::sample_rate.
struct CaptureBuffer {
  PoisonMutex mutex;
  std::vector<float> samples;
};

// The cells shared by the commands, the audio thread and the device callbacks.
struct Shared {
  std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>();
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate =
      std::make_shared<std::atomic<std::uint32_t>>(16000);
  // Echo guard: while raised, microphone blocks are discarded. The speak stream lowers it once
  // its guarded audio has been heard, not merely handed to the device.
  std::shared_ptr<std::atomic<bool>> guard = std::make_shared<std::atomic<bool>>(false);
  // When the guarded audio was last heard (steady_now_ns), set just before the guard is lowered:
  // microphone blocks captured before then arrive after the guard is down, and are discarded too.
  std::shared_ptr<std::atomic<std::int64_t>> guard_until =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> capturing = std::make_shared<std::atomic<bool>>(false);
};

} // namespace fernwick::audio
