#pragma once

// The hand-over between a synthesis that makes audio piece by piece and the writer that sends it:
// the synthesis never waits for the network (a slow reader holds no lock), and the writer sends
// each piece as soon as it is there. The pieces wait in memory, which is no more than the whole
// answer a non-streamed request keeps.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

namespace sorrely::server {

class StreamPipe {
public:
  // Producer side.
  void push(std::string piece); // an empty piece is dropped
  // No more pieces; `failure` is what ended the work early, or null when it completed.
  void finish(std::exception_ptr failure = nullptr);
  // True once the reader has gone: the producer stops at its next chance.
  bool abandoned() const;

  // Reader side.
  struct Next {
    std::string bytes;          // the next piece; empty at the end
    bool end = false;           // nothing more will come
    std::exception_ptr failure; // at the end: why the work stopped early, if it did
  };
  // Waits for the next piece or the end.
  Next next();
  // Waits until a piece is there or the work has ended; true when a piece is there.
  bool wait_for_first();
  void abandon();

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  bool finished_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
};

} // namespace sorrely::server
