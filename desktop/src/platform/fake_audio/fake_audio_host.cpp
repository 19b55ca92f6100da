/*
 * Plays the part of an audio service in memory, with no real device and no thread of its own. A
 * successful build creates one shared stream object: the host keeps it in streams_ for the test,
 * and the caller gets a handle that starts it and releases it on destruction. The test then drives
 * the stored callbacks through that shared object. The host's mutex guards the device script and
 * the records, while a separate mutex in each stream guards its callbacks and state.
 */
#include "platform/fake_audio/fake_audio_host.h"

#include <utility>

namespace fernwick::platform::fake {
namespace {

// The engine's handle: destroying it releases the stream.
class StreamHandle : public AudioStream {
public:
  // The outcome of play() is fixed when the stream is built, so a play rule set later has no
  // effect on this handle.
  StreamHandle(std::shared_ptr<FakeStream> stream, Result<void> play_outcome)
      : stream_(std::move(stream)), play_outcome_(std::move(play_outcome)) {}
  // Only the callbacks go; the host's own reference keeps the stream object readable for the test
  // afterwards.
  ~StreamHandle() override { stream_->release(); }
  Result<void> play() override {
    if (play_outcome_)
      stream_->set_playing();
    return play_outcome_;
  }

private:
  std::shared_ptr<FakeStream> stream_;
  Result<void> play_outcome_;
};

} // namespace

FakeStream::FakeStream(std::string device, Direction direction, StreamConfig config,
                       InputCallback input, OutputCallback output, ErrorCallback error)
    : device_(std::move(device)), direction_(direction), config_(config), input_(std::move(input)),
      output_(std::move(output)), error_(std::move(error)) {}

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool FakeStream::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void FakeStream::set_playing() {
  std::lock_guard lock(mutex_);
  playing_ = true;
}

// Waits for a callback in progress, since that holds the same mutex; for the same reason a
// callback must not release its own stream. A second call finds empty callbacks and changes
// nothing.
void FakeStream::release() {
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    playing_ = false;
    input.swap(input_);
    output.swap(output_);
    error.swap(error_);
  }
  // The callbacks (and the references they hold) die here, outside the lock.
}

// The block's variant index must name the configured format: signed 16-bit samples offered to an
// F32 stream give I16 and are refused. The state check comes first and also keeps an emptied
// callback from being called after release.
bool FakeStream::feed_block(const InputBlock &block, BlockTime delay) {
  std::lock_guard lock(mutex_);
  if (!deliverable() || direction_ != Direction::Input || block_format(block) != config_.format) {
    return false;
  }
  input_(block, delay);
  return true;
}

bool FakeStream::render_block(const OutputBlock &block, BlockTime delay) {
  std::lock_guard lock(mutex_);
  if (!deliverable() || direction_ != Direction::Output || block_format(block) != config_.format) {
    return false;
  }
  output_(block, delay);
  return true;
}

bool FakeStream::report_error(const std::string &text) {
  std::lock_guard lock(mutex_);
  // Playing is not required, so a stream that was built but never started can still report an
  // error.
  if (released_ || !error_)
    return false;
  error_(text);
  return true;
}

// The id is the index in devices_, which only grows: the first device gets 0, the second 1.
// devices_ and present_ must stay the same length.
DeviceId FakeAudioHost::add_device(FakeDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  present_.push_back(true);
  return DeviceId{devices_.size() - 1};
}

void FakeAudioHost::remove_device(DeviceId device) {
  std::lock_guard lock(mutex_);
  // The entry is only marked absent, because erasing it would shift the ids of later devices.
  if (device.value < present_.size())
    present_[device.value] = false;
  if (default_input_ == device)
    default_input_.reset();
  if (default_output_ == device)
    default_output_.reset();
}

void FakeAudioHost::set_default(Direction direction, std::optional<DeviceId> device) {
  std::lock_guard lock(mutex_);
  (direction == Direction::Input ? default_input_ : default_output_) = device;
}

void FakeAudioHost::fail_enumeration(std::string error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeAudioHost::set_build_rule(BuildRule rule) {
  std::lock_guard lock(mutex_);
  build_rule_ = std::move(rule);
}

void FakeAudioHost::set_play_rule(PlayRule rule) {
  std::lock_guard lock(mutex_);
  play_rule_ = std::move(rule);
}

void FakeAudioHost::crash_on_next_enumeration() {
  std::lock_guard lock(mutex_);
  crash_next_ = true;
}

std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::vector<std::shared_ptr<FakeStream>>
FakeAudioHost::live_streams(std::optional<Direction> direction) const {
  // streams() takes the host's mutex itself, so it must not be held here; each stream is then
  // asked on the copied list.
  std::vector<std::shared_ptr<FakeStream>> live;
  for (auto &s : streams()) {
    if (!s->released() && (!direction || s->direction() == *direction))
      live.push_back(s);
  }
  return live;
}

std::vector<StreamConfig> FakeAudioHost::build_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

// The caller must hold mutex_, and the pointer is good only while it does, since adding a device
// may move the vector's elements. Null covers both unknown and removed ids.
const FakeDevice *FakeAudioHost::find(DeviceId device) const {
  return device.value < devices_.size() && present_[device.value] ? &devices_[device.value]
                                                                  : nullptr;
}

Result<std::vector<DeviceId>> FakeAudioHost::devices() {
  std::lock_guard lock(mutex_);
  if (crash_next_) {
    // Cleared before the throw so that just one call fails this way.
    crash_next_ = false;
    throw FakeHostCrash{};
  }
  if (!enumeration_error_.empty())
    return Unexpected(enumeration_error_);
  std::vector<DeviceId> ids;
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (present_[i])
      ids.push_back(DeviceId{i});
  return ids;
}

Result<std::string> FakeAudioHost::device_name(DeviceId device) {
  std::lock_guard lock(mutex_);
  const FakeDevice *d = find(device);
  if (!d)
    return Unexpected("no such device");
  if (d->name_fails)
    return Unexpected("name property unreadable");
  return d->name;
}

Result<bool> FakeAudioHost::has_channels(DeviceId device, Direction direction) {
  std::lock_guard lock(mutex_);
  const FakeDevice *d = find(device);
  if (!d)
    return Unexpected("no such device");
  if (d->channel_query_fails)
    return Unexpected("stream configuration unreadable");
  return (direction == Direction::Input ? d->input : d->output).has_value();
}

std::optional<DeviceId> FakeAudioHost::default_device(Direction direction) {
  std::lock_guard lock(mutex_);
  return direction == Direction::Input ? default_input_ : default_output_;
}

Result<StreamConfig> FakeAudioHost::default_config(DeviceId device, Direction direction) {
  std::lock_guard lock(mutex_);
  const FakeDevice *d = find(device);
  if (!d)
    return Unexpected("no such device");
  const auto &error =
      direction == Direction::Input ? d->input_config_error : d->output_config_error;
  // A scripted error wins even when the device has no channels in this direction.
  if (!error.empty())
    return Unexpected(error);
  const auto &config = direction == Direction::Input ? d->input : d->output;
  if (!config)
    return Unexpected("device has no channels in that direction");
  return *config;
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::build_input_stream(DeviceId device,
                                                                       const StreamConfig &config,
                                                                       InputCallback data,
                                                                       ErrorCallback error) {
  return build(device, Direction::Input, config, std::move(data), {}, std::move(error));
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::build_output_stream(DeviceId device,
                                                                        const StreamConfig &config,
                                                                        OutputCallback data,
                                                                        ErrorCallback error) {
  return build(device, Direction::Output, config, {}, std::move(data), std::move(error));
}

Result<std::unique_ptr<AudioStream>>
FakeAudioHost::build(DeviceId device, Direction direction, const StreamConfig &config,
                     InputCallback input, OutputCallback output, ErrorCallback error) {
  std::lock_guard lock(mutex_);
  // Recorded before any check, so refused attempts are kept too.
  attempts_.push_back(config);
  const FakeDevice *d = find(device);
  if (!d)
    return Unexpected("no such device");
  if (!(direction == Direction::Input ? d->input : d->output)) {
    return Unexpected("device has no channels in that direction");
  }
  // Both rules run with the host's mutex held, so they must not call back into the host.
  if (build_rule_) {
    if (auto allowed = build_rule_(*d, direction, config); !allowed)
      return Unexpected(std::move(allowed).error());
  }
  // A refused start does not refuse the build: the stream is still created and listed, and the
  // error waits in the handle until play().
  Result<void> play_outcome;
  if (play_rule_)
    play_outcome = play_rule_(*d, direction);
  auto stream = std::make_shared<FakeStream>(d->name, direction, config, std::move(input),
                                             std::move(output), std::move(error));
  streams_.push_back(stream);
  return std::unique_ptr<AudioStream>(
      std::make_unique<StreamHandle>(stream, std::move(play_outcome)));
}

} // namespace fernwick::platform::fake
