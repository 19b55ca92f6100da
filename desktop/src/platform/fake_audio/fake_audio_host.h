#pragma once

// A scripted audio host for tests: named devices with input and/or output configurations that
// may be added and removed at any time (also while streams are open), default devices, failures
// on demand, and streams whose callbacks the test drives block by block from its own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/audio_host.h"

namespace fernwick::platform::fake {

struct FakeDevice {
  std::string name{};
  // Present when the device has channels in that direction; the value is its default config.
  std::optional<StreamConfig> input{};
  std::optional<StreamConfig> output{};
  // Failures of single queries.
  bool name_fails = false;
  bool channel_query_fails = false;
  std::string input_config_error{};  // default_config(Input) fails with this when not empty
  std::string output_config_error{}; // default_config(Output) fails with this when not empty
};

// Thrown by a host operation when the test asks for it; derives from nothing, like a failure
// the engine cannot recognise.
struct FakeHostCrash {};

// The test's handle on one stream the host built.
class FakeStream {
public:
  FakeStream(std::string device, Direction direction, StreamConfig config, InputCallback input,
             OutputCallback output, ErrorCallback error);

  const std::string &device() const { return device_; }
  Direction direction() const { return direction_; }
  const StreamConfig &config() const { return config_; }
  bool playing() const;
  bool released() const;

  // Delivers one input block captured `delay` ago, as the audio service's thread would. False
  // (and nothing happens) unless the stream is playing and not released.
  template <class T> bool feed(const std::vector<T> &samples, BlockTime delay = {});

  // Asks the render callback for a block of `samples` samples of type T, which must be the
  // stream's format, to be heard after `delay`. Empty unless the stream is playing and not
  // released.
  template <class T>
  std::optional<std::vector<T>> render(std::size_t samples, BlockTime delay = {});

  // Reports a stream error through the error callback.
  bool report_error(const std::string &text);

  // Used by the host.
  void set_playing();
  void release();

private:
  bool deliverable() const { return playing_ && !released_; }
  bool feed_block(const InputBlock &block, BlockTime delay);
  bool render_block(const OutputBlock &block, BlockTime delay);

  const std::string device_;
  const Direction direction_;
  const StreamConfig config_;
  // Held while a callback runs and while the stream is released, so that no callback runs once
  // release() has returned.
  mutable std::mutex mutex_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  bool playing_ = false;
  bool released_ = false;
};

class FakeAudioHost : public AudioHost {
public:
  // Decide whether a build, or starting the built stream, fails: an error refuses it with its
  // text.
  using BuildRule = std::function<Result<void>(const FakeDevice &device, Direction direction,
                                               const StreamConfig &config)>;
  using PlayRule = std::function<Result<void>(const FakeDevice &device, Direction direction)>;

  // A device id is never reused. A removed device is no longer listed and every query or build
  // naming it fails with "no such device", as a device unplugged between listing and opening;
  // its open streams go on until released (unplugging reports through report_error). Removing a
  // default device leaves no default of that direction.
  DeviceId add_device(FakeDevice device);
  void remove_device(DeviceId device);
  void set_default(Direction direction, std::optional<DeviceId> device);
  void fail_enumeration(std::string error);
  void set_build_rule(BuildRule rule);
  void set_play_rule(PlayRule rule);
  // The next call of devices() throws FakeHostCrash.
  void crash_on_next_enumeration();

  // Every stream built so far, released ones included, in the order they were built.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  // The streams not yet released, optionally of one direction.
  std::vector<std::shared_ptr<FakeStream>>
  live_streams(std::optional<Direction> direction = std::nullopt) const;
  // Every config passed to a build, failed builds included.
  std::vector<StreamConfig> build_attempts() const;

  Result<std::vector<DeviceId>> devices() override;
  Result<std::string> device_name(DeviceId device) override;
  Result<bool> has_channels(DeviceId device, Direction direction) override;
  std::optional<DeviceId> default_device(Direction direction) override;
  Result<StreamConfig> default_config(DeviceId device, Direction direction) override;
  Result<std::unique_ptr<AudioStream>> build_input_stream(DeviceId device,
                                                          const StreamConfig &config,
                                                          InputCallback data,
                                                          ErrorCallback error) override;
  Result<std::unique_ptr<AudioStream>> build_output_stream(DeviceId device,
                                                           const StreamConfig &config,
                                                           OutputCallback data,
                                                           ErrorCallback error) override;

private:
  Result<std::unique_ptr<AudioStream>> build(DeviceId device, Direction direction,
                                             const StreamConfig &config, InputCallback input,
                                             OutputCallback output, ErrorCallback error);
  const FakeDevice *find(DeviceId device) const;

  mutable std::mutex mutex_;
  std::vector<FakeDevice> devices_;
  std::vector<bool> present_;
  std::optional<DeviceId> default_input_;
  std::optional<DeviceId> default_output_;
  std::string enumeration_error_;
  bool crash_next_ = false;
  BuildRule build_rule_;
  PlayRule play_rule_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::vector<StreamConfig> attempts_;
};

template <class T> bool FakeStream::feed(const std::vector<T> &samples, BlockTime delay) {
  return feed_block(InputBlock(std::span<const T>(samples)), delay);
}

template <class T>
std::optional<std::vector<T>> FakeStream::render(std::size_t samples, BlockTime delay) {
  std::vector<T> block(samples);
  if (!render_block(OutputBlock(std::span<T>(block)), delay))
    return std::nullopt;
  return block;
}

} // namespace fernwick::platform::fake
