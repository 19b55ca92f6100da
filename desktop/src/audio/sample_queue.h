#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace fernwick::audio {

// First-in first-out queue of mono samples between the audio thread (appends whole plays) and
// one render callback (removes one sample per frame). A ring whose storage only grows, and only
// on the append side, so the render callback never allocates or frees memory.
class SampleQueue {
public:
  // Audio thread. New storage is allocated before the lock is taken and the old storage freed
  // after it is released; under the lock there is only copying.
  void append(std::span<const float> samples);

  // Number of queued samples.
  std::size_t size();

  // The render side's view, holding the queue's lock for its lifetime (one block).
  class Reader {
  public:
    explicit Reader(SampleQueue &queue) : queue_(queue), lock_(queue.mutex_) {}
    bool pop(float &out) {
      if (queue_.size_ == 0)
        return false;
      out = queue_.ring_[queue_.head_];
      queue_.head_ = (queue_.head_ + 1) & (queue_.ring_.size() - 1);
      --queue_.size_;
      return true;
    }
    bool empty() const { return queue_.size_ == 0; }

  private:
    SampleQueue &queue_;
    std::lock_guard<std::mutex> lock_;
  };

private:
  void copy_in(std::span<const float> samples);

  std::mutex mutex_;
  std::vector<float> ring_; // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace fernwick::audio
