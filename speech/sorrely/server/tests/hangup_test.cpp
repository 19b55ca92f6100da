// A client that hangs up stops its synthesis before the next chunk, on every synthesis route.
// The chunks are many and slow, so a synthesis that went on would start many more while the test
// waits; the test counts the chunks begun after the client closed.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ServerHarness;

std::string sentences(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "Every sentence here becomes a chunk of its own. ";
  return text;
}

class HangUp : public ::testing::Test {
protected:
  HangUp() {
    server_.state().adjust_synthesis = [this](SynthesisOptions &options) {
      options.progress.chunk_started = [this](std::size_t, std::size_t) {
        std::lock_guard lock(mutex_);
        ++started_;
        changed_.notify_all();
      };
    };
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool wait_for_chunks(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return started_ >= count; });
  }
  // Waits until no synthesis holds the engine for a while.
  void wait_until_engine_free() {
    auto &engine = server_.state().synth_lock;
    int free_in_a_row = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (free_in_a_row < 50 && std::chrono::steady_clock::now() < until) {
      if (engine.try_lock()) {
        engine.unlock();
        ++free_in_a_row;
      } else {
        free_in_a_row = 0;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  ServerHarness server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
};

TEST_F(HangUp, EverySynthesisRouteStopsAtTheNextChunk) {
  const std::string slow = sentences(200);
  json items = json::array();
  for (int i = 0; i < 64; ++i)
    items.push_back({{"text", sentences(5)}, {"steps", 100}});
  const struct {
    const char *path;
    json body;
  } cases[] = {
      {"/v1/tts", {{"text", slow}, {"max_chunk_length", 10}, {"steps", 100}}},
      {"/v1/audio/speech", {{"model", "sorrely-3"}, {"input", sentences(2000)}}},
      {"/v1/tts/stream", {{"text", slow}, {"max_chunk_length", 10}, {"steps", 100}}},
      {"/v1/audio/speech",
       {{"model", "sorrely-3"}, {"input", sentences(2000)}, {"stream_format", "sse"}}},
      {"/v1/tts/batch", {{"items", items}, {"defaults", {{"max_chunk_length", 10}}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    const int before = started();
    const std::string body = c.body.dump();
    const int fd = tessra::test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd, std::string("POST ") + c.path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(wait_for_chunks(before + 2)) << "the synthesis did not get going";
    ::close(fd);
    const int at_close = started();
    // Time for several more chunks, had the work gone on.
    std::this_thread::sleep_for(1500ms);
    wait_until_engine_free();
    EXPECT_LE(started() - at_close, 1) << "chunks begun after the client left";
    // The next caller is served.
    EXPECT_EQ(server_.client().Post("/v1/tts", R"({"text":"Hi."})", "application/json")->status,
              200);
  }
}

TEST_F(HangUp, BytesSentAheadAreNoHangUpButAClosedSendingSideIs) {
  const std::string body = json{{"text", sentences(20)}, {"max_chunk_length", 10}}.dump();
  const std::string request = "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // A request sent ahead (pipelined) while the first is synthesised: both are answered.
  {
    const int fd = tessra::test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd, request);
    ASSERT_TRUE(wait_for_chunks(started() + 1));
    test_support::send_all(
        fd, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto reply = test_support::read_reply(fd, 30000, true);
    ::close(fd);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_NE(reply.bytes.find("\"status\":\"ok\""), std::string::npos);
  }
  // A client that shuts down its sending side has gone: its synthesis stops.
  {
    const int fd = tessra::test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    const std::string slow =
        json{{"text", sentences(200)}, {"max_chunk_length", 10}, {"steps", 100}}.dump();
    test_support::send_all(fd, "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: " +
                                   std::to_string(slow.size()) + "\r\n\r\n" + slow);
    ASSERT_TRUE(wait_for_chunks(started() + 2));
    ::shutdown(fd, SHUT_WR);
    const int at_close = started();
    std::this_thread::sleep_for(1500ms);
    wait_until_engine_free();
    EXPECT_LE(started() - at_close, 1);
    ::close(fd);
  }
}

} // namespace
} // namespace sorrely::server
