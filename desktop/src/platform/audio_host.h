#pragma once

// The audio service seen by the audio engine: devices with names and directions, default
// devices and configurations, and streams driven by typed callbacks. Failures are Results whose
// error is the audio layer's one-line description. The engine depends on this
// interface only; the real host (PortAudio) and the test double are chosen at assembly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace fernwick::platform {

enum class Direction { Input, Output };

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// Short names ("I16", "F32", ...) used in messages.
constexpr std::string_view format_name(SampleFormat format) {
  switch (format) {
  case SampleFormat::I8:
    return "I8";
  case SampleFormat::I16:
    return "I16";
  case SampleFormat::I32:
    return "I32";
  case SampleFormat::I64:
    return "I64";
  case SampleFormat::U8:
    return "U8";
  case SampleFormat::U16:
    return "U16";
  case SampleFormat::U32:
    return "U32";
  case SampleFormat::U64:
    return "U64";
  case SampleFormat::F32:
    return "F32";
  case SampleFormat::F64:
    return "F64";
  }
  return "?";
}

// Opaque to the engine; meaningful only to the host that issued it.
struct DeviceId {
  std::uint64_t value = 0;
  friend bool operator==(DeviceId, DeviceId) = default;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Interleaved samples of one callback; streams are built only in these three formats.
using InputBlock = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                std::span<const std::uint16_t>>;
using OutputBlock =
    std::variant<std::span<float>, std::span<std::int16_t>, std::span<std::uint16_t>>;

// When a block's audio meets the outside world, relative to the moment its callback runs: for an
// output block, how long until its first frame is heard; for an input block, how long ago its
// first frame was captured. Zero when the service cannot tell.
struct BlockTime {
  std::chrono::nanoseconds delay{0};
};

// Data callbacks run on the audio service's real-time thread: they must not block for long and
// must not throw. An output callback fills the whole block. The error callback may run on that
// thread or on a notification thread.
using InputCallback = std::function<void(const InputBlock &, BlockTime)>;
using OutputCallback = std::function<void(const OutputBlock &, BlockTime)>;
using ErrorCallback = std::function<void(const std::string &)>;

// An open stream. Destroying it stops it at once and releases the device; after the destructor
// returns, none of its callbacks runs any more.
class AudioStream {
public:
  virtual ~AudioStream() = default;
  virtual Result<void> play() = 0;
};

// Stream management (building, starting, releasing) is called from one thread at a time; the
// device queries may also come from another thread (the device list command).
class AudioHost {
public:
  virtual ~AudioHost() = default;

  // Every device of the service, in the service's order.
  virtual Result<std::vector<DeviceId>> devices() = 0;
  virtual Result<std::string> device_name(DeviceId device) = 0;
  virtual Result<bool> has_channels(DeviceId device, Direction direction) = 0;
  virtual std::optional<DeviceId> default_device(Direction direction) = 0;
  virtual Result<StreamConfig> default_config(DeviceId device, Direction direction) = 0;

  // Streams with the service's default buffer size. config.format is F32, I16 or U16.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(DeviceId device,
                                                                  const StreamConfig &config,
                                                                  InputCallback data,
                                                                  ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(DeviceId device,
                                                                   const StreamConfig &config,
                                                                   OutputCallback data,
                                                                   ErrorCallback error) = 0;
};

// The host this platform uses for real devices: PortAudio, defined in fernwick_portaudio, which
// the assembly links.
std::shared_ptr<AudioHost> make_default_audio_host();

} // namespace fernwick::platform
