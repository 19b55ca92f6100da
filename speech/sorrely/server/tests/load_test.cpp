// Many clients at once: every request is answered, syntheses queue on the synthesis lock, and
// health and listing are answered while syntheses wait or run.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace sorrely::server {
namespace {

using test_support::ServerHarness;

TEST(Load, SixtyFourClientsMixingHealthListingAndSynthesis) {
  ServerHarness server;
  constexpr int kClients = 64;
  constexpr int kStatusRequests = 5; // per health or listing client

  std::atomic<int> syntheses_done{0};
  std::atomic<int> failures{0};
  std::atomic<int> status_answers{0};
  std::vector<std::thread> status_clients;
  std::vector<std::thread> synthesis_clients;

  // While the test holds the lock no synthesis can finish; everything else must still be served.
  std::unique_lock engine_busy(server.state().synth_lock);
  for (int i = 0; i < kClients; ++i) {
    if (i % 4 == 0) {
      synthesis_clients.emplace_back([&, i] {
        auto cli = server.client();
        const auto res =
            cli.Post("/v1/tts", "{\"text\":\"Client number " + std::to_string(i) + " speaks.\"}",
                     "application/json");
        if (!res || res->status != 200 || res->body.substr(0, 4) != "RIFF")
          ++failures;
        ++syntheses_done;
      });
    } else {
      status_clients.emplace_back([&, i] {
        auto cli = server.client();
        for (int k = 0; k < kStatusRequests; ++k) {
          const auto res = cli.Get(i % 4 == 3 ? "/v1/styles" : "/v1/health");
          if (!res || res->status != 200)
            ++failures;
          ++status_answers;
        }
      });
    }
  }
  for (auto &t : status_clients)
    t.join();
  EXPECT_EQ(status_answers, (kClients - kClients / 4) * kStatusRequests);
  EXPECT_EQ(syntheses_done, 0); // every synthesis waits for the lock

  // Release the engine; health keeps being answered while the queued syntheses run.
  std::atomic<bool> stop{false};
  std::atomic<int> health_during_synthesis{0};
  std::thread poller([&] {
    auto cli = server.client();
    while (!stop) {
      const auto res = cli.Get("/v1/health");
      if (!res || res->status != 200)
        ++failures;
      if (syntheses_done < kClients / 4)
        ++health_during_synthesis;
    }
  });
  engine_busy.unlock();
  for (auto &t : synthesis_clients)
    t.join();
  stop = true;
  poller.join();

  EXPECT_EQ(syntheses_done, kClients / 4);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(health_during_synthesis, 0);
}

} // namespace
} // namespace sorrely::server
