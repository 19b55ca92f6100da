/*
 * Passes pieces from a producing thread to a transport that pulls them one at a time. A pull takes
 * the next piece at once or is parked in waiting_, and the next push or finish then serves it on
 * the producer's thread. One mutex guards the queue and its flags, while delivery callbacks run
 * after it is released because they may pull again.
 */
#include "sorrely/server/api/stream_pipe.h"

#include <algorithm>

namespace sorrely::server {
namespace {

// Raw bytes framed per slice: a multiple of 3, so that base64 slices join without padding.
constexpr std::size_t kFrameSlice = 48 * 1024;

} // namespace

void WriterGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void WriterGate::open() {
  std::deque<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
    resume.swap(waiting_);
  }
  // Run without the lock, since a resumed writer may come back through pass(), which locks the
  // same mutex.
  for (auto &fn : resume)
    fn();
}

void WriterGate::pass(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      waiting_.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

StreamPipe::StreamPipe(std::size_t window_bytes, Frame frame, std::shared_ptr<WriterGate> gate)
    : window_bytes_(window_bytes), frame_(std::move(frame)), gate_(std::move(gate)) {}

bool StreamPipe::push(std::string piece) { return enqueue({std::move(piece), true}); }

bool StreamPipe::push_text(std::string text) { return enqueue({std::move(text), false}); }

bool StreamPipe::enqueue(Item item) {
  // Not queued, as a framed empty piece would become an event without audio.
  if (item.bytes.empty())
    return !abandoned();
  Deliver deliver;
  std::optional<Piece> piece;
  {
    std::unique_lock lock(mutex_);
    // An empty queue admits a piece of any size; otherwise one larger than the window would wait
    // forever.
    room_.wait(lock, [&] {
      return cancelled_ || queued_bytes_ == 0 || queued_bytes_ + item.bytes.size() <= window_bytes_;
    });
    if (cancelled_)
      return false;
    queued_bytes_ += item.bytes.size();
    items_.push_back(std::move(item));
    // A parked pull means the queue was empty, so take_locked finds at least the item just added
    // and the piece is set.
    if (waiting_) {
      deliver = std::move(waiting_);
      waiting_ = nullptr;
      piece = take_locked();
    }
  }
  if (deliver)
    deliver(std::move(*piece));
  return true;
}

void StreamPipe::finish() {
  Deliver deliver;
  std::optional<Piece> piece;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (waiting_) {
      deliver = std::move(waiting_);
      waiting_ = nullptr;
      piece = take_locked();
    }
  }
  if (deliver)
    deliver(std::move(*piece));
}

void StreamPipe::fail(std::string last_words) {
  {
    std::lock_guard lock(mutex_);
    // Set before finish(), so the reader cannot take the end for a complete body.
    failed_ = true;
    last_words_ = std::move(last_words);
  }
  finish();
}

bool StreamPipe::abandoned() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void StreamPipe::pull(Deliver deliver) {
  if (gate_) {
    // The gate may run this much later, so the callback keeps the pipe alive itself.
    gate_->pass([self = shared_from_this(), deliver = std::move(deliver)]() mutable {
      self->pull_now(std::move(deliver));
    });
    return;
  }
  pull_now(std::move(deliver));
}

void StreamPipe::pull_now(Deliver deliver) {
  std::optional<Piece> piece;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_)
      return;
    piece = take_locked();
    if (!piece) {
      waiting_ = std::move(deliver);
      return;
    }
  }
  // Wakes a producer waiting for room; it checks the byte count again, as a slice may have freed
  // nothing.
  room_.notify_all();
  deliver(std::move(*piece));
}

std::optional<http::BodySource::Piece> StreamPipe::take_locked() {
  Piece piece;
  // The end is reported only once the queue is drained, so audio queued before a failure still
  // goes out.
  if (items_.empty()) {
    if (!finished_)
      return std::nullopt;
    if (failed_) {
      piece.bytes = std::move(last_words_);
      piece.broken = true;
    } else {
      piece.last = true;
    }
    return piece;
  }
  Item &item = items_.front();
  if (!item.raw || !frame_) {
    piece.bytes = std::move(item.bytes);
    queued_bytes_ -= piece.bytes.size();
    items_.pop_front();
    return piece;
  }
  // With 49152-byte slices, a piece of 100000 bytes goes out as 49152, 49152 and 1696. Its bytes
  // count against the window until the last slice, because the whole buffer is kept until then.
  const std::size_t n = std::min(kFrameSlice, item.bytes.size() - item.sent);
  const bool first = item.sent == 0;
  const bool last = item.sent + n == item.bytes.size();
  piece.bytes = frame_(std::string_view(item.bytes).substr(item.sent, n), first, last);
  item.sent += n;
  if (last) {
    queued_bytes_ -= item.bytes.size();
    items_.pop_front();
  }
  return piece;
}

void StreamPipe::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Zeroing the count along with the queue keeps the two in step, and the woken producer sees
    // cancelled_ and drops its piece.
    items_.clear();
    queued_bytes_ = 0;
    waiting_ = nullptr;
  }
  room_.notify_all();
}

} // namespace sorrely::server
