#pragma once

// A capture service for tests: its failures are set by the test, and the test delivers the
// audio that a running stream's handlers receive.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"

namespace fernwick::platform {

class FakeCaptureService : public CaptureService,
                           public std::enable_shared_from_this<FakeCaptureService> {
public:
  struct Counts {
    int content_requests = 0;
    int streams_created = 0;
    int streams_started = 0;
    int streams_stopped = 0;
    int streams_released = 0;
  };

  // Behaviour of the next calls.
  void fail_content(std::optional<std::string> reason);
  void set_display_count(int count);
  void fail_start(std::optional<std::string> reason);

  Counts counts() const;
  std::optional<StreamConfiguration> last_config() const;
  // Waits until `pred(counts())` holds; false on time-out.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(counts_); });
  }

  // Hands one buffer to the handlers of the running stream registered for `type`; false when
  // no stream is running.
  bool deliver(const SampleBuffer &buffer, StreamOutputType type);
  // Audio given per channel (all channels of equal length), sent as one planar buffer.
  bool deliver_audio(const std::vector<std::vector<float>> &channels);

  Result<ShareableContent> shareable_content() override;
  std::unique_ptr<CaptureStream> create_stream(const Display &display,
                                               const StreamConfiguration &config) override;

private:
  class Stream;
  friend class Stream;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> content_error_;
  int display_count_ = 1;
  std::optional<std::string> start_error_;
  Counts counts_;
  std::optional<StreamConfiguration> last_config_;
  // Handlers of the running stream, if any.
  std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> running_outputs_;
};

} // namespace fernwick::platform
