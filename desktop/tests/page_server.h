#pragma once

// A web server for one origin of the page tests and benchmarks: serves one page and collects
// what the page POSTs to /report/{stage}.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/page_call.h"

namespace fernwick::test {

using namespace std::chrono_literals;

// Stops `server`, which `thread` runs with listen_after_bind(), and joins the thread. stop() does
// nothing until the listening loop has started: a server stopped right after it was started
// would otherwise leave the thread in that loop for ever.
inline void stop_listening(httplib::Server &server, std::thread &thread) {
  for (int i = 0; i < 500 && thread.joinable() && !server.is_running(); ++i)
    std::this_thread::sleep_for(10ms);
  server.stop();
  if (thread.joinable())
    thread.join();
}

// One origin's web server; pages report to /report/{stage}.
class PageServer {
public:
  // `more_pages`: further paths served, each with its page.
  PageServer(const char *host, int port, std::string path, const char *html,
             std::map<std::string, const char *> more_pages = {}) {
    for (const auto &[more_path, more_html] : more_pages) {
      server_.Get(more_path, [more_html](const httplib::Request &, httplib::Response &res) {
        res.set_content(more_html, "text/html; charset=utf-8");
      });
    }
    server_.Get(path, [this, html](const httplib::Request &, httplib::Response &res) {
      {
        std::lock_guard lock(mutex_);
        if (!page_served_)
          page_served_ = std::chrono::steady_clock::now();
      }
      res.set_content(html, "text/html; charset=utf-8");
    });
    server_.Post(R"(/report/(\w+))", [this](const httplib::Request &req, httplib::Response &res) {
      {
        std::lock_guard lock(mutex_);
        reports_[req.matches[1]] = Json::parse(req.body, nullptr, false);
        arrived_[req.matches[1]] = std::chrono::steady_clock::now();
      }
      cv_.notify_all();
      res.set_content("{}", "application/json");
    });
    server_.Get("/wait-for-emit", [this](const httplib::Request &, httplib::Response &res) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 20s, [&] { return released_; });
      res.set_content("{}", "application/json");
    });
    // cpp-httplib also sets SO_REUSEPORT by default, which would let a second run on this
    // machine bind the same port and receive half of the page's requests. Bind exclusively.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The port is fixed by the front-end address; another run (a test or a benchmark) may
    // hold it for a few seconds, so wait for it rather than fail.
    for (int attempt = 0; attempt < 900 && !bound_; ++attempt) {
      bound_ = server_.bind_to_port(host, port);
      if (!bound_)
        std::this_thread::sleep_for(100ms);
    }
    if (bound_)
      thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    release();
    stop_listening(server_, thread_);
  }

  bool bound() const { return bound_; }

  std::optional<Json> wait_for(const std::string &stage, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return reports_.count(stage) > 0; }))
      return std::nullopt;
    return reports_[stage];
  }

  // When the page was first served and when a report arrived.
  std::optional<std::chrono::steady_clock::time_point> page_served() {
    std::lock_guard lock(mutex_);
    return page_served_;
  }
  std::optional<std::chrono::steady_clock::time_point> arrived(const std::string &stage) {
    std::lock_guard lock(mutex_);
    auto it = arrived_.find(stage);
    if (it == arrived_.end())
      return std::nullopt;
    return it->second;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

private:
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Json> reports_;
  std::map<std::string, std::chrono::steady_clock::time_point> arrived_;
  std::optional<std::chrono::steady_clock::time_point> page_served_;
  bool released_ = false;
};

} // namespace fernwick::test
