// The hand-over between a streaming synthesis and its connection: pieces leave in order, at most
// a window of bytes waits, a reader that goes away frees the producer, and framing is made slice by
// slice as the pieces leave.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sorrely/server/api/stream_pipe.h"

namespace sorrely::server {
namespace {

using namespace std::chrono_literals;
using Piece = http::BodySource::Piece;

// Pulls synchronously (the pipe may deliver on the caller's thread or later).
Piece pull(StreamPipe &pipe) {
  std::promise<Piece> promise;
  auto future = promise.get_future();
  pipe.pull([&promise](Piece piece) { promise.set_value(std::move(piece)); });
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  return future.get();
}

TEST(StreamPipe, PiecesLeaveInOrderAndTheEndIsMarked) {
  auto pipe = std::make_shared<StreamPipe>(1024);
  for (const char *piece : {"one", "two", "three"})
    ASSERT_TRUE(pipe->push(piece));
  pipe->finish();
  EXPECT_EQ(pull(*pipe).bytes, "one");
  EXPECT_EQ(pull(*pipe).bytes, "two");
  EXPECT_EQ(pull(*pipe).bytes, "three");
  const Piece end = pull(*pipe);
  EXPECT_TRUE(end.last);
  EXPECT_FALSE(end.broken);
}

TEST(StreamPipe, AProducerWaitsForRoomAndAGoneReaderFreesIt) {
  auto pipe = std::make_shared<StreamPipe>(10);
  ASSERT_TRUE(pipe->push(std::string(8, 'a')));
  // A piece larger than the window passes once the window is empty.
  auto second = std::async(std::launch::async, [&] { return pipe->push(std::string(20, 'b')); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pull(*pipe).bytes.size(), 8u);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  auto third = std::async(std::launch::async, [&] { return pipe->push("c"); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  pipe->cancel();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(third.get());
  EXPECT_TRUE(pipe->abandoned());
}

TEST(StreamPipe, FramingIsMadeSliceBySliceAndAFailureEndsWithItsLastWords) {
  // Each slice framed as [slice], with < before the first and > after the last of a piece.
  auto pipe =
      std::make_shared<StreamPipe>(1 << 20, [](std::string_view slice, bool first, bool last) {
        return std::string(first ? "<" : "") + "[" + std::to_string(slice.size()) + "]" +
               (last ? ">" : "");
      });
  ASSERT_TRUE(pipe->push(std::string(100 * 1024, 'x')));
  ASSERT_TRUE(pipe->push_text("event"));
  pipe->fail("bye");
  EXPECT_EQ(pull(*pipe).bytes, "<[49152]");
  EXPECT_EQ(pull(*pipe).bytes, "[49152]");
  EXPECT_EQ(pull(*pipe).bytes, "[4096]>");
  EXPECT_EQ(pull(*pipe).bytes, "event");
  const Piece end = pull(*pipe);
  EXPECT_EQ(end.bytes, "bye");
  EXPECT_TRUE(end.broken);
}

TEST(StreamPipe, AHeldGateKeepsPullsUntilItOpens) {
  auto gate = std::make_shared<WriterGate>();
  gate->close();
  auto pipe = std::make_shared<StreamPipe>(1024, nullptr, gate);
  std::atomic<bool> delivered{false};
  pipe->pull([&](Piece) { delivered = true; });
  ASSERT_TRUE(pipe->push("a"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(delivered);
  gate->open();
  EXPECT_TRUE(delivered);
}

} // namespace
} // namespace sorrely::server
