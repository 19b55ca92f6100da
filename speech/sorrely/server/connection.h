#pragma once

// One client connection of the speech server: its socket and the bytes read from it that no
// request has taken yet. The bytes outlive each request, so requests a client writes back to back
// (pipelined) are all served, in order. A connection belongs to one thread at a time: a worker
// serving it or the head waiter watching it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "sorrely/server/connection_limits.h"
#include "sorrely/server/request_head.h"

namespace sorrely::server {

using SteadyClock = std::chrono::steady_clock;

class Connection {
public:
  explicit Connection(int fd);
  ~Connection(); // shuts the socket down and closes it
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  int fd() const { return fd_; }
  std::string_view unread() const { return std::string_view(buffer_).substr(offset_); }
  void consume(std::size_t n);

  enum class Fill { kData, kNothing, kClosed };
  // Takes what the socket holds now without waiting, up to `cap` unread bytes in all.
  Fill fill_now(std::size_t cap);
  // Waits up to `timeout` for bytes and appends at most `want` of them (at least one on kData).
  Fill fill_wait(std::size_t want, std::chrono::milliseconds timeout);

  // What the next request needs before a worker can take it.
  enum class Readiness { kIdle, kHead, kReady, kHeadTooLarge };
  Readiness readiness(const ConnectionLimits &limits);
  // The framing of the complete head at the front of the unread bytes (after kReady).
  const RequestFraming &framing() const { return *framing_; }
  // When the connection gives up waiting in its present state.
  SteadyClock::time_point deadline(const ConnectionLimits &limits) const;

  // Marks the start of waiting for the next request (after an answer, or on accept).
  void begin_idle(SteadyClock::time_point now);
  // Answers `status` with a short JSON detail and "Connection: close", without waiting.
  void refuse(int status, std::string_view reason);

  std::size_t served = 0; // requests answered on this connection

private:
  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t searched_ = 0; // unread bytes already searched for the end of the head
  std::optional<RequestFraming> framing_;
  SteadyClock::time_point idle_since_{};
  std::optional<SteadyClock::time_point> request_began_;
};

// The HTTP library's view of one request on a connection: reads come from the unread bytes first
// and wait no later than the body deadline; writes wait at most the I/O timeout each. It notes
// whether the request's declared input was wholly read, so that a connection whose next request
// cannot be found is closed after the answer (and the answer says so).
class ConnectionStream : public httplib::Stream {
public:
  ConnectionStream(Connection &connection, const ConnectionLimits &limits,
                   SteadyClock::time_point body_deadline);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *ptr, size_t size) override;
  ssize_t write(const char *ptr, size_t size) override;
  void get_remote_ip_and_port(std::string &ip, int &port) const override;
  void get_local_ip_and_port(std::string &ip, int &port) const override;
  socket_t socket() const override { return connection_.fd(); }

  // True once the answer is on its way and the request's input was not all read.
  bool must_close() const { return must_close_; }

private:
  bool input_fully_read(int status) const;

  Connection &connection_;
  const ConnectionLimits &limits_;
  RequestFraming framing_;
  SteadyClock::time_point body_deadline_;
  std::size_t consumed_ = 0;
  bool answered_ = false;
  bool must_close_ = false;
};

} // namespace sorrely::server
