// The serial worker that runs the library file, audio and opener commands: call order, and what
// its end waits for (the assembly destroys it before the audio engine its jobs use).

#include "app/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fernwick::test {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInSubmissionOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0}, overlapped{0};
  {
    app::SerialWorker worker;
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(worker.submit([&, i] {
        if (running.fetch_add(1) != 0)
          ++overlapped;
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        running.fetch_sub(1);
      }));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return order.size() == 200;
    }));
  }
  EXPECT_EQ(overlapped.load(), 0);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(order[i], i);
}

TEST(SerialWorker, EndingWaitsForTheRunningJobAndDropsTheQueuedOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false}, queued_ran{false};
  auto worker = std::make_unique<app::SerialWorker>();
  ASSERT_TRUE(worker->submit([&, released] {
    started = true;
    released.wait();
    finished = true;
  }));
  ASSERT_TRUE(worker->submit([&] { queued_ran = true; }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  std::atomic<bool> ended{false};
  std::thread ender([&] {
    worker.reset();
    ended = true;
  });
  // The end waits while the running job still works...
  EXPECT_FALSE(eventually([&] { return ended.load(); }, std::chrono::milliseconds(100)));
  release.set_value();
  ender.join();
  // ...and has let it finish, without starting the job queued behind it.
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queued_ran.load());
}

} // namespace
} // namespace fernwick::test
