// The server-wide memory budget: shares are taken and given back, a synthesis that does not fit
// beside those in progress is refused with nothing started, and a stream keeps only a window of
// its audio while its reader is slow (one that stops reading is dropped and its work stops).

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/server/api/memory_budget.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HarnessOptions;
using test_support::ServerHarness;

TEST(MemoryBudget, SharesAreTakenAndGivenBackAndOneAloneAlwaysFits) {
  MemoryBudget budget(100);
  auto a = budget.try_take(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.try_take(50));
  auto b = budget.try_take(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.in_use(), 100u);
  a.reset();
  EXPECT_EQ(budget.in_use(), 40u);
  b.reset();
  // Alone, even a synthesis larger than the budget runs: its own work limit bounds it.
  auto large = budget.try_take(1000);
  EXPECT_TRUE(large);
  EXPECT_FALSE(budget.try_take(1));
}

TEST(MemoryBudget, SizesAreBytesWithBinaryUnits) {
  const struct {
    const char *text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1073741824", 1073741824u}, {"512M", 536870912u},
      {"512MiB", 536870912u},      {"8g", 8589934592u},
      {"1.5G", 1610612736u},       {"64k", 65536u},
      {"1T", 1099511627776u},      {"2 GB", 2147483648u},
      {"0", std::nullopt},         {"", std::nullopt},
      {"-1G", std::nullopt},       {"G", std::nullopt},
      {"1.2.3G", std::nullopt},    {"12X", std::nullopt},
      {".", std::nullopt},         {"99999999999T", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_byte_size(c.text), c.bytes) << c.text;
}

std::string post(const std::string &path, const json &body) {
  const std::string text = body.dump();
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

TEST(MemoryBudgetLive, ASynthesisBeyondTheBudgetIsRefusedAndNothingOfItStarts) {
  ServerHarness server;
  std::atomic<int> started{0};
  server.state().adjust_synthesis = [&](SynthesisOptions &options) {
    options.progress.chunk_started = [&](std::size_t, std::size_t) { ++started; };
  };
  // Room for one such text, not two.
  const std::string text = "Hello there, this is a test.";
  const auto tts = test_support::small_model();
  const auto plan = tts->plan(text, tts->get_voice_style("M1"));
  const std::uint64_t one = whole_answer_bytes(plan.work, tts->sample_rate());
  server.state().memory_budget.set_total(one * 3 / 2);

  std::unique_lock busy(server.state().synth_lock);
  auto first = std::async(std::launch::async, [&] {
    return test_support::raw_exchange(server.port(), post("/v1/tts", {{"text", text}}), 30000);
  });
  // Accepted: its share is taken while it waits for the engine.
  for (int i = 0; i < 500 && server.state().memory_budget.in_use() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(server.state().memory_budget.in_use(), 0u);
  const struct {
    const char *path;
    json body;
  } refused[] = {
      {"/v1/tts", {{"text", text}}},
      {"/v1/audio/speech", {{"model", "sorrely-3"}, {"input", text}}},
      {"/v1/tts/stream",
       {{"text",
         [&] {
           std::string long_text;
           for (int i = 0; i < 100; ++i)
             long_text += text + " ";
           return long_text;
         }()}}},
      {"/v1/tts/batch", {{"items", {{{"text", text}}}}}},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.path);
    const auto reply = test_support::raw_exchange(server.port(), post(c.path, c.body), 5000);
    ASSERT_EQ(reply.status(), 503) << reply.bytes.substr(0, 300);
    EXPECT_EQ(reply.header("Retry-After"), "5");
    const json error = json::parse(reply.body())["error"];
    EXPECT_EQ(error["code"], "memory_budget_exceeded");
    EXPECT_EQ(error["type"], "server_error");
  }
  EXPECT_EQ(started, 0) << "nothing may have started";
  busy.unlock();
  EXPECT_EQ(first.get().status(), 200);
  // Once the first answer is written its share is back, and the next fits.
  for (int i = 0; i < 500 && server.state().memory_budget.in_use() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.state().memory_budget.in_use(), 0u);
  EXPECT_EQ(
      test_support::raw_exchange(server.port(), post("/v1/tts", {{"text", text}}), 30000).status(),
      200);
}

TEST(MemoryBudgetLive, AStreamWhoseReaderStopsReadingIsDroppedAndItsWorkStops) {
  HarnessOptions options;
  options.limits.write_timeout = 1s;
  ServerHarness server(options);
  std::atomic<int> started{0};
  std::atomic<int> planned{0};
  server.state().adjust_synthesis = [&](SynthesisOptions &o) {
    o.progress.chunk_started = [&](std::size_t, std::size_t count) {
      ++started;
      planned = static_cast<int>(count);
    };
  };
  // Chunks of many seconds each: far more audio than the window and the sockets hold.
  std::string text;
  while (text.size() < 18000)
    text += "The lecture went on for a long time, and the students listened to every word. ";
  for (const auto &[path, body] :
       {std::pair{"/v1/tts/stream", json{{"text", text}}},
        {"/v1/audio/speech",
         {{"model", "sorrely-3"}, {"input", text}, {"stream_format", "sse"}}}}) {
    SCOPED_TRACE(path);
    started = 0;
    const int fd = tessra::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    test_support::send_all(fd, post(path, body));
    // Nothing is read. The server stops writing, drops the connection after its write time-out
    // and the synthesis ends.
    auto &engine = server.state().synth_lock;
    for (int i = 0; i < 1000 && started == 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(started, 0);
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; ++i) {
      std::this_thread::sleep_for(10ms);
      if (engine.try_lock()) {
        engine.unlock();
        ended = true;
      }
    }
    EXPECT_TRUE(ended) << "the synthesis went on";
    EXPECT_GT(planned, 20);
    EXPECT_LT(started, planned / 2) << "the synthesis ran ahead of its reader";
    ::close(fd);
  }
}

} // namespace
} // namespace sorrely::server
