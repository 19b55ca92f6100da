#pragma once

// The hand-over between a synthesis that makes audio piece by piece and the connection that sends
// it: the transport pulls one piece at a time and asks again once it is written. At most a window
// of bytes waits in between; a synthesis that gets ahead of its reader waits for room (holding
// the engine no longer than the write time-out, after which a reader that takes nothing is
// dropped and the pipe cancelled). Pieces can be framed as they are sent (server-sent events
// encode each chunk's audio in base64 slice by slice), so the window holds raw audio only.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sorrely/server/http/message.h"

namespace sorrely::server {

// Holds back the writers of streamed answers while closed: a test seam, so that pieces pile up in
// a pipe and their order is checked however fast the connection is.
class WriterGate {
public:
  void close();
  void open();
  // Runs `resume` now when the gate is open, else when it opens.
  void pass(std::function<void()> resume);

private:
  std::mutex mutex_;
  bool closed_ = false;
  std::deque<std::function<void()>> waiting_;
};

class StreamPipe : public http::BodySource, public std::enable_shared_from_this<StreamPipe> {
public:
  // The text sent for a slice of one raw piece; `first` and `last` say where the slice lies in it.
  using Frame = std::function<std::string(std::string_view slice, bool first, bool last)>;

  // `frame` empty: raw pieces are sent as they are.
  explicit StreamPipe(std::size_t window_bytes, Frame frame = nullptr,
                      std::shared_ptr<WriterGate> gate = nullptr);

  // Producer side. A raw piece (framed when sent); waits while the window is full and holds
  // something. False, dropping the piece, once the reader has gone.
  bool push(std::string piece);
  // Bytes sent as they are, never framed (an event of their own).
  bool push_text(std::string text);
  // The body is complete.
  void finish();
  // The body cannot be completed: `last_words` are sent, then the connection ends without the
  // body's end mark.
  void fail(std::string last_words = {});
  // True once the reader has gone: the producer stops at its next chance.
  bool abandoned() const;

  // Reader side (the transport).
  void pull(Deliver deliver) override;
  void cancel() override;

private:
  struct Item {
    std::string bytes;
    bool raw = true;
    std::size_t sent = 0; // of a raw item framed in slices
  };

  bool enqueue(Item item);
  void pull_now(Deliver deliver);
  // The next piece, or nothing while there is none yet; called with the lock held.
  std::optional<Piece> take_locked();

  const std::size_t window_bytes_;
  const Frame frame_;
  const std::shared_ptr<WriterGate> gate_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t queued_bytes_ = 0;
  Deliver waiting_; // a pull that found nothing
  bool finished_ = false;
  bool failed_ = false;
  std::string last_words_;
  bool cancelled_ = false;
};

} // namespace sorrely::server
