#include "sorrely/server/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sorrely::server {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Waits up to `timeout` for `events` on `fd`; false on time-out or failure.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  const auto until = SteadyClock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0)
      return true;
    if (r == 0 || errno != EINTR)
      return false;
  }
}

std::chrono::milliseconds until(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero())
    return std::chrono::milliseconds(0);
  // Rounded up, so that a wait never ends just short of the deadline and spins.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void address_of(int fd, bool peer, std::string &ip, int &port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  if (r != 0)
    return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':')
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
      return false;
  }
  return true;
}

// The answer's head with "Connection: close" in place of any keep-alive promise.
std::string with_connection_close(std::string_view data) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos)
    return std::string(data);
  std::string out;
  out.reserve(data.size() + 20);
  bool said = false;
  std::size_t pos = 0;
  while (pos < head_end + 2) {
    const std::size_t eol = data.find("\r\n", pos) + 2;
    const std::string_view line = data.substr(pos, eol - pos);
    if (pos != 0 && header_named(line, "connection")) {
      if (!said)
        out.append("Connection: close\r\n");
      said = true;
    } else if (pos == 0 || !header_named(line, "keep-alive")) {
      out.append(line);
    }
    pos = eol;
  }
  if (!said)
    out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(data.substr(head_end + 4));
  return out;
}

} // namespace

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

void Connection::consume(std::size_t n) {
  offset_ += n;
  searched_ = searched_ > n ? searched_ - n : 0;
  if (offset_ >= buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > kReadChunk && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

Connection::Fill Connection::fill_now(std::size_t cap) {
  Fill result = Fill::kNothing;
  while (unread().size() < cap) {
    const bool was_empty = unread().empty();
    const std::size_t old = buffer_.size();
    const std::size_t want = std::min(kReadChunk, cap - unread().size());
    buffer_.resize(old + want);
    const ssize_t n = ::recv(fd_, buffer_.data() + old, want, MSG_DONTWAIT);
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      if (was_empty)
        request_began_ = SteadyClock::now();
      result = Fill::kData;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return result;
    return Fill::kClosed;
  }
  return result;
}

Connection::Fill Connection::fill_wait(std::size_t want, std::chrono::milliseconds timeout) {
  if (!wait_for(fd_, POLLIN, timeout))
    return Fill::kNothing;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + want);
  ssize_t n;
  do {
    n = ::recv(fd_, buffer_.data() + old, want, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0)
    return Fill::kData;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return Fill::kNothing;
  return Fill::kClosed;
}

Connection::Readiness Connection::readiness(const ConnectionLimits &limits) {
  const std::string_view bytes = unread();
  if (!framing_) {
    if (bytes.empty())
      return Readiness::kIdle;
    framing_ = scan_request_head(bytes, searched_);
    if (!framing_) {
      searched_ = bytes.size();
      return bytes.size() > limits.max_head_bytes ? Readiness::kHeadTooLarge : Readiness::kHead;
    }
  }
  if (framing_->head_bytes > limits.max_head_bytes)
    return Readiness::kHeadTooLarge;
  return Readiness::kReady;
}

SteadyClock::time_point Connection::deadline(const ConnectionLimits &limits) const {
  if (request_began_)
    return *request_began_ + limits.head_timeout;
  return idle_since_ + limits.idle_timeout;
}

void Connection::begin_idle(SteadyClock::time_point now) {
  idle_since_ = now;
  framing_.reset();
  searched_ = 0;
  if (unread().empty()) {
    request_began_.reset();
  } else {
    request_began_ = now;
  }
}

void Connection::refuse(int status, std::string_view reason) {
  const std::string body = fmt::format("{{\"detail\":\"{}\"}}", reason);
  const std::string answer =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, reason, body.size(), body);
  [[maybe_unused]] const ssize_t n =
      ::send(fd_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

ConnectionStream::ConnectionStream(Connection &connection, const ConnectionLimits &limits,
                                   SteadyClock::time_point body_deadline)
    : connection_(connection), limits_(limits), framing_(connection.framing()),
      body_deadline_(body_deadline) {}

bool ConnectionStream::is_readable() const {
  if (!connection_.unread().empty())
    return true;
  return wait_for(connection_.fd(), POLLIN, std::min(limits_.io_timeout, until(body_deadline_)));
}

bool ConnectionStream::is_writable() const {
  return wait_for(connection_.fd(), POLLOUT, limits_.io_timeout);
}

ssize_t ConnectionStream::read(char *ptr, size_t size) {
  if (size == 0)
    return 0;
  if (connection_.unread().empty()) {
    const auto left = until(body_deadline_);
    if (left.count() == 0)
      return -1;
    const auto got =
        connection_.fill_wait(std::max(size, kReadChunk), std::min(limits_.io_timeout, left));
    if (got == Connection::Fill::kClosed)
      return 0;
    if (got == Connection::Fill::kNothing)
      return -1;
  }
  const std::string_view bytes = connection_.unread();
  const std::size_t n = std::min(size, bytes.size());
  std::memcpy(ptr, bytes.data(), n);
  connection_.consume(n);
  consumed_ += n;
  return static_cast<ssize_t>(n);
}

bool ConnectionStream::input_fully_read(int status) const {
  if (consumed_ < framing_.head_bytes)
    return false;
  if (framing_.content_length)
    return consumed_ >= framing_.head_bytes + *framing_.content_length;
  if (framing_.other_body)
    return consumed_ > framing_.head_bytes && status != 400 && status != 413;
  return true;
}

ssize_t ConnectionStream::write(const char *ptr, size_t size) {
  std::string_view data(ptr, size);
  std::string rewritten;
  // The first write of an answer is its status line and headers; "100 Continue" is not one.
  if (!answered_ && data.size() >= 12 && data.substr(0, 7) == "HTTP/1." && data[9] != '1') {
    answered_ = true;
    if (!input_fully_read(std::atoi(std::string(data.substr(9, 3)).c_str()))) {
      must_close_ = true;
      rewritten = with_connection_close(data);
      data = rewritten;
    }
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(connection_.fd(), data.data() + done, data.size() - done,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(connection_.fd(), POLLOUT, limits_.io_timeout))
        return -1;
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const {
  address_of(connection_.fd(), true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const {
  address_of(connection_.fd(), false, ip, port);
}

} // namespace sorrely::server
