#pragma once

// Mono 48 kHz samples handed from the service's delivery thread to the capture thread.

#include <mutex>
#include <span>
#include <vector>

namespace fernwick::system_capture {

class RawAudioBuffer {
public:
  void append(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  // Everything gathered since the last take, leaving the buffer empty.
  std::vector<float> take() {
    std::vector<float> out;
    std::lock_guard lock(mutex_);
    out.swap(samples_);
    return out;
  }

private:
  std::mutex mutex_;
  std::vector<float> samples_;
};

} // namespace fernwick::system_capture
