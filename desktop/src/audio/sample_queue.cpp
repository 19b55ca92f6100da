#include "audio/sample_queue.h"

#include <algorithm>
#include <bit>

namespace fernwick::audio {

void SampleQueue::copy_in(std::span<const float> samples) {
  const std::size_t mask = ring_.size() - 1;
  std::size_t tail = (head_ + size_) & mask;
  std::size_t rest = samples.size();
  const float *from = samples.data();
  while (rest > 0) {
    const std::size_t run = std::min(rest, ring_.size() - tail);
    std::copy_n(from, run, ring_.data() + tail);
    from += run;
    rest -= run;
    tail = (tail + run) & mask;
  }
  size_ += samples.size();
}

void SampleQueue::append(std::span<const float> samples) {
  if (samples.empty())
    return;
  std::size_t needed = 0;
  {
    std::lock_guard lock(mutex_);
    if (ring_.size() - size_ >= samples.size()) {
      copy_in(samples);
      return;
    }
    needed = size_ + samples.size();
  }
  // Only this thread appends and the render callback only removes, so the queue cannot need
  // more room than `needed` by the time the lock is taken again.
  std::vector<float> grown(std::bit_ceil(std::max<std::size_t>(needed, 1024)));
  {
    std::lock_guard lock(mutex_);
    const std::size_t first = std::min(size_, ring_.size() - head_);
    std::copy_n(ring_.data() + head_, first, grown.data());
    std::copy_n(ring_.data(), size_ - first, grown.data() + first);
    ring_.swap(grown);
    head_ = 0;
    copy_in(samples);
  }
  // `grown` now holds the old storage and is freed here, outside the lock.
}

std::size_t SampleQueue::size() {
  std::lock_guard lock(mutex_);
  return size_;
}

} // namespace fernwick::audio
