#pragma once

// Finished frames waiting for the page, oldest first, bounded so that a page that stops
// collecting costs no more than 50 seconds of frames.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace fernwick::system_capture {

inline constexpr std::size_t kMaxFrames = 200;

class FrameList {
public:
  void push(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    while (frames_.size() > kMaxFrames)
      frames_.pop_front();
    ++finished_;
  }
  std::vector<std::string> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(frames_.begin()),
                                 std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  // Frames ever finished, including those dropped for the bound.
  std::uint64_t finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

private:
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;
  std::uint64_t finished_ = 0;
};

} // namespace fernwick::system_capture
