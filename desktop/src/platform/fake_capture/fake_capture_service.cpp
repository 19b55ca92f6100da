/*
 * Stands in for the system's capture service: it answers with numbered displays, counts what is
 * asked of it and hands buffers to registered handlers on the caller's thread. Starting a stream
 * copies its handlers into running_outputs_, where deliver() finds them; stopping or destroying
 * the running stream empties that list. Streams and service share one mutex, and each change of
 * counts_ is made under it.
 */
#include "platform/fake_capture/fake_capture_service.h"

#include <cstring>

namespace fernwick::platform {

class FakeCaptureService::Stream : public CaptureStream {
public:
  explicit Stream(std::shared_ptr<FakeCaptureService> owner) : owner_(std::move(owner)) {}
  ~Stream() override {
    std::lock_guard lock(owner_->mutex_);
    // A stream that is not running leaves the list alone, since it may hold another stream's
    // handlers.
    if (running_)
      owner_->running_outputs_.clear();
    ++owner_->counts_.streams_released;
    owner_->changed_.notify_all();
  }

  void add_output(std::shared_ptr<StreamOutput> output, StreamOutputType type) override {
    outputs_.emplace_back(std::move(output), type);
  }

  Result<void> start_capture() override {
    std::lock_guard lock(owner_->mutex_);
    if (owner_->start_error_)
      return Unexpected(*owner_->start_error_);
    running_ = true;
    // Handlers are copied here, so one added later receives nothing until the next start.
    owner_->running_outputs_ = outputs_;
    ++owner_->counts_.streams_started;
    owner_->changed_.notify_all();
    return {};
  }

  Result<void> stop_capture() override {
    std::lock_guard lock(owner_->mutex_);
    if (running_)
      owner_->running_outputs_.clear();
    running_ = false;
    ++owner_->counts_.streams_stopped;
    owner_->changed_.notify_all();
    return {};
  }

private:
  std::shared_ptr<FakeCaptureService> owner_;
  std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> outputs_;
  bool running_ = false;
};

void FakeCaptureService::fail_content(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  content_error_ = std::move(reason);
}

void FakeCaptureService::set_display_count(int count) {
  std::lock_guard lock(mutex_);
  display_count_ = count;
}

void FakeCaptureService::fail_start(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(reason);
}

FakeCaptureService::Counts FakeCaptureService::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::optional<StreamConfiguration> FakeCaptureService::last_config() const {
  std::lock_guard lock(mutex_);
  return last_config_;
}

bool FakeCaptureService::deliver(const SampleBuffer &buffer, StreamOutputType type) {
  std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> outputs;
  {
    // The copy lets handlers run without the mutex, so they may call back into the service, and
    // keeps them alive during the call.
    std::lock_guard lock(mutex_);
    outputs = running_outputs_;
  }
  if (outputs.empty())
    return false;
  for (auto &[output, output_type] : outputs)
    if (output_type == type)
      output->on_sample_buffer(buffer, type);
  // True means that handlers were registered for the running capture, even if none of them takes
  // this type.
  return true;
}

bool FakeCaptureService::deliver_audio(const std::vector<std::vector<float>> &channels) {
  // The first channel sets the length, so the others need at least as many samples. Two channels
  // of 3 samples make 24 bytes, with the second plane starting at byte 12.
  const std::size_t n = channels.empty() ? 0 : channels.front().size();
  std::vector<std::uint8_t> bytes(channels.size() * n * sizeof(float));
  for (std::size_t c = 0; c < channels.size(); ++c)
    std::memcpy(bytes.data() + c * n * sizeof(float), channels[c].data(), n * sizeof(float));
  return deliver({n, bytes}, StreamOutputType::Audio);
}

Result<ShareableContent> FakeCaptureService::shareable_content() {
  std::lock_guard lock(mutex_);
  ++counts_.content_requests;
  changed_.notify_all();
  if (content_error_)
    return Unexpected(*content_error_);
  ShareableContent content;
  for (int i = 0; i < display_count_; ++i)
    content.displays.push_back(
        {"display-" + std::to_string(i), "Fake display " + std::to_string(i)});
  return content;
}

std::unique_ptr<CaptureStream>
FakeCaptureService::create_stream(const Display &, const StreamConfiguration &config) {
  {
    std::lock_guard lock(mutex_);
    ++counts_.streams_created;
    last_config_ = config;
  }
  // The stream shares ownership of the service, so the service must itself be held by a
  // shared_ptr.
  return std::make_unique<Stream>(shared_from_this());
}

} // namespace fernwick::platform
