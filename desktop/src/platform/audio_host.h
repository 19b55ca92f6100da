#pragma once

// The audio service seen by the audio engine: devices with names and directions, default
// devices and configurations, and streams driven by typed callbacks. Failures are Results whose
// error is the audio layer's one-line description. The engine depends on this
// interface only; the real host (PortAudio) and the test double are chosen at assembly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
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

// A device's own sample format, as its default configuration reports it. Streams are built only
// in F32, I16 and U16 (the three block types below); the others exist so that the engine can
// name the format it refuses.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// Short names ("I16", "F32", ...) used in messages.
constexpr std::string_view format_name(SampleFormat format) {
  constexpr std::string_view kNames[] = {"I8",  "I16", "I32", "I64", "U8",
                                         "U16", "U32", "U64", "F32", "F64"};
  const auto index = static_cast<std::size_t>(format);
  return index < std::size(kNames) ? kNames[index] : "?";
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

// Interleaved samples of one callback, in the stream's format: F32, I16 or U16, in this order.
using InputBlock = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                std::span<const std::uint16_t>>;
using OutputBlock =
    std::variant<std::span<float>, std::span<std::int16_t>, std::span<std::uint16_t>>;

inline constexpr SampleFormat kBlockFormats[] = {SampleFormat::F32, SampleFormat::I16,
                                                 SampleFormat::U16};

// Whether streams can be built in this format (it has a block type).
constexpr bool is_block_format(SampleFormat format) {
  for (const SampleFormat f : kBlockFormats)
    if (f == format)
      return true;
  return false;
}

// The format of a block's samples.
inline SampleFormat block_format(const InputBlock &block) { return kBlockFormats[block.index()]; }
inline SampleFormat block_format(const OutputBlock &block) { return kBlockFormats[block.index()]; }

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

  // Streams with the service's default buffer size. config.format is a block format.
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
