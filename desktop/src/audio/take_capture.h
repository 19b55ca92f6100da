#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio/cmd.h"
#include "shell/command_result.h"

namespace fernwick::audio {

// Fewer samples than this (at the buffer's own rate) stay in the buffer for a later take.
inline constexpr std::size_t kMinimumTake = 3200;
inline constexpr std::uint32_t kTakeRate = 16000;

// Drains the capture buffer into a base64 16 kHz mono 16-bit WAV file; null when the buffer
// holds too little. The lock is held only for the length test and the swap.
CommandResult take_capture(CaptureBuffer &buffer, const std::atomic<std::uint32_t> &sample_rate);

} // namespace fernwick::audio
