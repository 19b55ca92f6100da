#pragma once

// Watches connections that wait for their next request, on one thread and without holding a
// worker, until the request's head has arrived; then hands the connection on. A connection that
// stays silent past its idle time is closed; one whose request does not arrive in time gets 408,
// one whose head grows too large 431, and is closed.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sorrely/server/connection.h"

namespace sorrely::server {

class HeadWaiter {
public:
  using Ready = std::function<void(std::shared_ptr<Connection>)>;

  // `ready` runs on the waiter's thread for each connection whose request can be served.
  HeadWaiter(const ConnectionLimits &limits, Ready ready);
  ~HeadWaiter();
  HeadWaiter(const HeadWaiter &) = delete;
  HeadWaiter &operator=(const HeadWaiter &) = delete;

  // From any thread. After stop() the connection is closed at once.
  void watch(std::shared_ptr<Connection> connection);
  // Closes every watched connection; returns once the thread has ended.
  void stop();

private:
  void run();
  void take_new();
  // Reads what arrived and decides; false when the connection leaves the waiter.
  bool on_readable(Connection &connection);
  void release(int fd, bool to_worker);

  const ConnectionLimits limits_;
  Ready ready_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Connection>> incoming_;
  std::unordered_map<int, std::shared_ptr<Connection>> watched_; // waiter thread only
  std::thread thread_;
};

} // namespace sorrely::server
