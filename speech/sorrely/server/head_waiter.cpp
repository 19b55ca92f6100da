/*
 * Runs one epoll thread that holds connections until a request head is complete, refused, cut off
 * or overdue. watch() queues a connection in incoming_ under mutex_ and writes to an eventfd; the
 * thread wakes and take_new() moves the queue into watched_, which needs no lock. Later events go
 * through on_readable(), and release() takes a connection out, either to ready_ or to be dropped.
 * stop() joins the thread, so the destructor can then close the descriptors.
 */
#include "sorrely/server/head_waiter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace sorrely::server {
namespace {
constexpr int kMaxEvents = 64;
}

HeadWaiter::HeadWaiter(const ConnectionLimits &limits, Ready ready)
    : limits_(limits), ready_(std::move(ready)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0)
    throw std::runtime_error("cannot create the head waiter");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // Started last, since run() uses the descriptors at once.
  thread_ = std::thread([this] { run(); });
}

HeadWaiter::~HeadWaiter() {
  stop();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void HeadWaiter::watch(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the push, so a connection queued before stop() set the flag is
    // still dropped by the final clear in run().
    if (stopped_)
      return; // the connection closes as the last reference goes
    incoming_.push_back(std::move(connection));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void HeadWaiter::stop() {
  {
    std::lock_guard lock(mutex_);
    // Lets the destructor follow an explicit stop(). ready_ must not call stop(), as the waiter's
    // thread would then join itself.
    if (stopped_)
      return;
    stopped_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable())
    thread_.join();
}

void HeadWaiter::take_new() {
  std::uint64_t count;
  // The counter is emptied before the queue is taken. In the other order, a connection queued in
  // between would lose its wake-up.
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof(count));
  std::vector<std::shared_ptr<Connection>> fresh;
  {
    std::lock_guard lock(mutex_);
    fresh.swap(incoming_);
  }
  for (auto &connection : fresh) {
    const int fd = connection->fd();
    epoll_event ev{};
    // Without EPOLLET, bytes that came before this call are still reported by the next epoll_wait.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)
      continue; // closes it
    watched_.emplace(fd, std::move(connection));
  }
}

void HeadWaiter::release(int fd, bool to_worker) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  auto it = watched_.find(fd);
  if (it == watched_.end())
    return;
  auto connection = std::move(it->second);
  watched_.erase(it);
  if (to_worker)
    ready_(std::move(connection));
}

bool HeadWaiter::on_readable(Connection &connection) {
  const auto got = connection.fill_now(limits_.max_head_bytes + 1);
  // Judged before the close is looked at, so a client that sent a whole request and then closed
  // still has it passed on.
  switch (connection.readiness(limits_)) {
  case Connection::Readiness::kReady:
    release(connection.fd(), true);
    return false;
  case Connection::Readiness::kHeadTooLarge:
    connection.refuse(431, "Request Header Fields Too Large");
    release(connection.fd(), false);
    return false;
  default:
    break;
  }
  if (got == Connection::Fill::kClosed) {
    release(connection.fd(), false);
    return false;
  }
  return true;
}

void HeadWaiter::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_)
        break;
    }
    auto next = SteadyClock::now() + limits_.idle_timeout;
    for (const auto &[fd, connection] : watched_)
      next = std::min(next, connection->deadline(limits_));
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. An overdue
    // wait is raised to 0, as epoll_wait takes -1 to mean no timeout.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now());
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents,
                               static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (n < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        take_new();
        continue;
      }
      auto it = watched_.find(fd);
      if (it != watched_.end())
        on_readable(*it->second);
    }
    const auto now = SteadyClock::now();
    // Collected first, because release() erases from watched_ and would invalidate the iterator of
    // the loop above it.
    std::vector<int> expired;
    for (const auto &[fd, connection] : watched_) {
      if (connection->deadline(limits_) <= now)
        expired.push_back(fd);
    }
    for (int fd : expired) {
      auto &connection = *watched_.at(fd);
      if (!connection.unread().empty())
        connection.refuse(408, "Request Timeout");
      release(fd, false);
    }
  }
  for (const auto &[fd, connection] : watched_)
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.clear();
  std::lock_guard lock(mutex_);
  incoming_.clear();
}

} // namespace sorrely::server
