#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio/shared_state.h"
#include "platform/json.h"
#include "platform/result.h"

namespace fernwick::audio {

// Fewer samples than this (at the buffer's own rate) stay in the buffer for a later take.
inline constexpr std::size_t kMinimumTake = 3200;
inline constexpr std::uint32_t kTakeRate = 16000;

// Drains the capture buffer into a base64 16 kHz mono 16-bit WAV file (a JSON string); null when
// the buffer holds too little. The lock is held only for the length test and the swap.
Result<Json> take_capture(CaptureBuffer &buffer, const std::atomic<std::uint32_t> &sample_rate);

} // namespace fernwick::audio
