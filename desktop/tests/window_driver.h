#pragma once

// Drives the real window from a test thread while the event loop runs on the test's own thread:
// runs scripts in the page, reads the window's address, takes snapshots. Every wait is bounded,
// and a watchdog ends the loop (then the process) should anything hang.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/application.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_call.h"

namespace fernwick::test {

class WindowDriver {
public:
  WindowDriver(app::Application &app, platform::GtkShell &gtk) : app_(app), gtk_(gtk) {}

  // Runs `task` on the main thread and waits for its result.
  template <class T> std::optional<T> on_main(std::function<T()> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!app_.shell().post([promise, task] { promise->set_value(task()); }))
      return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::nullopt;
    return future.get();
  }

  // The body of an async function run in the page; its value as JSON, or the error.
  Result<Json> script(const std::string &body,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    if (!app_.shell().post([this, promise, body] {
          gtk_.run_script("main", body,
                          [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
        })) {
      return Unexpected("the loop has ended");
    }
    if (future.wait_for(limit) != std::future_status::ready)
      return Unexpected("the script did not finish in time");
    auto text = future.get();
    if (!text)
      return Unexpected(std::move(text).error());
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded())
      return Unexpected("not JSON: " + *text);
    return value;
  }

  std::string url() {
    return on_main<std::string>([this] { return gtk_.current_url("main").value_or(""); })
        .value_or("");
  }

  // Waits until the window's address satisfies `accept`; the address, or nothing on time-out.
  std::optional<std::string> wait_url(const std::function<bool(const std::string &)> &accept,
                                      std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string now = url();
      if (accept(now))
        return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // A PNG of what the window shows.
  Result<void> snapshot(const std::filesystem::path &png) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    app_.shell().post([this, promise, png] {
      gtk_.snapshot("main", png, [promise](Result<void> r) { promise->set_value(std::move(r)); });
    });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return Unexpected("no snapshot in time");
    return future.get();
  }

private:
  app::Application &app_;
  platform::GtkShell &gtk_;
};

// Runs the application's loop on this thread and `drive` on another, then closes the window.
// `limit` bounds the whole run.
inline void run_driven(app::Application &app, const std::function<void()> &drive,
                       std::chrono::seconds limit) {
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (finished)
      return;
    ADD_FAILURE() << "the window test timed out; quitting";
    app.shell().request_exit();
    for (int i = 0; i < 300 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fprintf(stderr, "the window test hung; aborting\n");
      std::_Exit(3);
    }
  });
  std::thread driver([&] {
    drive();
    app.shell().close_window("main");
  });
  app.run();
  driver.join();
  finished = true;
  watchdog.join();
}

} // namespace fernwick::test
