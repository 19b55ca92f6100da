/*
 * A queue between one thread that makes pieces and one that sends them, guarded by a single mutex
 * and condition variable. push() and finish() wake the reader, which takes pieces in order.
 * abandon() empties the queue and makes later pushes no-ops.
 */
#include "sorrely/server/stream_pipe.h"

namespace sorrely::server {

void StreamPipe::push(std::string piece) {
  if (piece.empty())
    return;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_)
      return; // nobody will read it
    pieces_.push_back(std::move(piece));
  }
  changed_.notify_all();
}

void StreamPipe::finish(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

bool StreamPipe::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

StreamPipe::Next StreamPipe::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pieces_.empty() || finished_; });
  Next out;
  // Pieces come before the end: after finish() the reader still gets all that is queued, and only
  // then `end` and the failure.
  if (!pieces_.empty()) {
    out.bytes = std::move(pieces_.front());
    pieces_.pop_front();
    return out;
  }
  out.end = true;
  out.failure = failure_;
  return out;
}

bool StreamPipe::wait_for_first() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pieces_.empty() || finished_; });
  return !pieces_.empty();
}

void StreamPipe::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    pieces_.clear();
  }
  changed_.notify_all();
}

} // namespace sorrely::server
