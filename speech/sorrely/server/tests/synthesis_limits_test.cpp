// What one synthesis request may cost the server: requests that ask for too much audio are
// refused before any work, and a client that hangs up stops its synthesis at the next chunk.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/core/work_bounds.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/resident_memory.h"

namespace sorrely::server {
namespace {

using nlohmann::json;
using test_support::raw_exchange;
using test_support::RawReply;
using test_support::ServerHarness;
using Clock = std::chrono::steady_clock;

std::string prose(std::size_t length) {
  static const char *kSentences[] = {
      "The lecture began with a short review of last week's material.",
      "Students asked how the model handles long and complicated sentences.",
      "After the break, the professor returned to the main argument of the course.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    if (!text.empty())
      text += ' ';
    text += kSentences[i % 3];
  }
  return text.substr(0, length);
}

using tessra::test::resident_kib;

std::string json_post(int port, const std::string &path, const json &body) {
  const std::string text = body.dump();
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

TEST(SynthesisLimits, OversizedRequestsAreRefusedBeforeAnyWork) {
  ServerHarness server;
  const std::string longest = prose(MAX_TEXT_LENGTH);
  const json item = {{"text", longest}};
  const struct {
    const char *path;
    json body;
    std::string message_start;
  } cases[] = {
      // About 160,000 s of silence alone.
      {"/v1/tts",
       {{"text", longest}, {"max_chunk_length", 10}, {"silence_duration", 10}},
       "the text asks for up to "},
      {"/v1/tts", {{"text", longest}, {"speed", 0.7}}, "the text asks for up to "},
      {"/v1/audio/speech",
       {{"model", "sorrely-3"}, {"input", longest}, {"voice", "M1"}, {"speed", 0.7}},
       "the text asks for up to "},
      {"/v1/tts/batch",
       {{"items", {{{"text", "Hi."}}, {{"text", longest}, {"silence_duration", 10}}}},
        {"defaults", {{"max_chunk_length", 10}}}},
       "items[1]: the text asks for up to "},
      // Each item fits; together they do not.
      {"/v1/tts/batch", {{"items", {item, item}}}, "the batch asks for up to "},
  };
  const long before = resident_kib();
  {
    // The engine is busy: a request that reached it would wait.
    std::lock_guard busy(server.state().synth_lock);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.message_start);
      const auto start = Clock::now();
      const RawReply reply =
          raw_exchange(server.port(), json_post(server.port(), c.path, c.body), 20000);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
      ASSERT_EQ(reply.status(), 400) << reply.bytes.substr(0, 400);
      const json error = json::parse(reply.body())["error"];
      EXPECT_EQ(error["code"], "work_limit_exceeded");
      EXPECT_EQ(error["type"], "invalid_request_error");
      EXPECT_EQ(error["message"].get<std::string>().rfind(c.message_start, 0), 0u)
          << error["message"];
      EXPECT_NE(error["message"].get<std::string>().find("the limit is 6h 0m"), std::string::npos);
    }
  }
  EXPECT_LT(resident_kib() - before, 200 * 1024); // nothing near the audio asked for
  EXPECT_EQ(server.client().Get("/v1/health")->status, 200);
}

// Sends `request` and hangs up once the synthesis holds the lock; answers how long the lock then
// stayed taken.
Clock::duration lock_held_after_hang_up(ServerHarness &server, const std::string &request) {
  const int fd = tessra::test::connect_loopback(server.port());
  EXPECT_GE(fd, 0);
  test_support::send_all(fd, request);
  auto &lock = server.state().synth_lock;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (!lock.try_lock())
      break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // well into the work
  ::close(fd);
  const auto start = Clock::now();
  lock.lock();
  const auto held = Clock::now() - start;
  lock.unlock();
  // The work has ended rather than paused between two items: nobody takes the lock any more.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!lock.try_lock()) {
      ADD_FAILURE() << "the synthesis went on after its client left";
      break;
    }
    lock.unlock();
  }
  return held;
}

TEST(SynthesisLimits, ClientThatHangsUpStopsItsSynthesisAtTheNextChunk) {
  ServerHarness server;
  // Hundreds of chunks at the most steps: far longer than any wait below.
  const json slow_tts = {{"text", prose(6000)}, {"max_chunk_length", 10}, {"steps", 100}};
  json items = json::array();
  for (int i = 0; i < 64; ++i)
    items.push_back({{"text", prose(300)}, {"steps", 100}});
  const json slow_batch = {{"items", items}, {"defaults", {{"max_chunk_length", 10}}}};

  for (const auto &[path, body] : {std::pair{"/v1/tts", slow_tts}, {"/v1/tts/batch", slow_batch}}) {
    SCOPED_TRACE(path);
    const auto held = lock_held_after_hang_up(server, json_post(server.port(), path, body));
    EXPECT_LT(held, std::chrono::seconds(3));
    // The next caller is served.
    const auto next = server.client().Post("/v1/tts", R"({"text":"Hi."})", "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

} // namespace
} // namespace sorrely::server
