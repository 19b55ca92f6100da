#pragma once

// An application handle for system capture's tests: it records the events sent to the page and
// lets a test wait for them; nothing else is reachable.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

namespace fernwick::testing {

class RecordingApp : public AppHandle {
public:
  using Event = std::pair<std::string, nlohmann::json>;

  bool emit(const std::string &event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    changed_.notify_all();
    return true;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until at least `count` events have arrived; false on time-out.
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  TtsSidecar &tts_sidecar() override { throw std::logic_error("no sidecar here"); }
  audio::AudioEngine &audio_engine() override { throw std::logic_error("no audio engine here"); }
  system_capture::SystemCapture &system_capture() override {
    throw std::logic_error("the controller under test is held by the test");
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

} // namespace fernwick::testing
