#pragma once

// One client connection of the server (internal to the transport): it reads a request, has it
// judged and answered, writes the answer and goes on with the next, all asynchronously on its own
// strand. While a handler works, it keeps reading, so that it sees at once when the client hangs
// up. An answer after which the connection ends is followed by a lingering close: the sending
// side is shut down and what the client still sends is read and dropped for a bounded time, so
// that the answers already written reach it rather than a reset.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "sorrely/server/http/exchange.h"
#include "sorrely/server/http/limits.h"
#include "sorrely/server/http/request_reader.h"
#include "sorrely/server/http/server.h"
#include "sorrely/server/http/work_queue.h"

namespace sorrely::server::http {

class Session;

// The open connections of a server, and those waiting for their next request, oldest first:
// when the process runs out of descriptors, these are the ones closed to make room. Shared with
// every session, so that a session outliving the server (in a handler the I/O context destroys)
// still finds it.
struct SessionRegistry {
  std::mutex mutex;
  std::list<std::weak_ptr<Session>> sessions;
  std::list<std::weak_ptr<Session>> idle;
};

// What every connection of one server shares.
struct Server::Core {
  Core(Service &service, const ConnectionLimits &limits);

  Service &service;
  const ConnectionLimits limits;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer accept_retry;
  WorkQueue work;
  std::atomic<bool> stopping{false};
  // Bytes of request bodies held now (ConnectionLimits::max_buffered_body_bytes).
  std::shared_ptr<std::atomic<std::size_t>> body_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);
};

class Session : public std::enable_shared_from_this<Session> {
public:
  using Clock = std::chrono::steady_clock;

  Session(Server::Core &core, boost::asio::ip::tcp::socket socket);
  ~Session();

  void start();
  // From any thread: closes the connection at once (server stopping).
  void close_from_outside();
  // From any thread: closes the connection if it is still waiting for its next request.
  void shed_if_idle();

private:
  enum class Phase { kReading, kHandling, kWriting, kLingering, kClosed };
  enum class AfterWatch { kNothing, kNextRequest, kClose };

  using BeastResponse = boost::beast::http::response<boost::beast::http::buffer_body>;
  using Serializer = boost::beast::http::response_serializer<boost::beast::http::buffer_body>;

  // Reading.
  void next_request();
  void advance();
  void arm_timer();
  void read_more();
  void on_read(const boost::system::error_code &ec, std::size_t bytes);
  void on_head_done();
  void begin_body();
  void on_request_done();
  void refuse_malformed();
  void refuse(int status, const std::string &reason);

  // Handling.
  void dispatch();
  void watch_client();
  void on_watch(const boost::system::error_code &ec, std::size_t bytes);
  void client_left();

  // Writing.
  void deliver(Response response); // from any thread
  void on_answer(Response response);
  void send(Response response, bool close_after);
  void write_head();
  void write_slice();
  void pull_piece();
  void on_piece(BodySource::Piece piece);
  void finish_body();
  void on_written();
  void proceed(AfterWatch next);

  // Ending.
  void linger();
  void on_linger_read(const boost::system::error_code &ec, std::size_t bytes);
  void close_now();
  void set_idle(bool idle);

  Server::Core &core_;
  std::shared_ptr<SessionRegistry> registry_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  // Deadlines of reading (head, body, idle, lingering): the session's own, so that it can still
  // answer 408 when one passes.
  boost::asio::steady_timer read_timer_;
  bool read_pending_ = false;
  bool timed_out_ = false;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> registered_;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idle_entry_;

  std::string peer_address_;
  int peer_port_ = 0;
  Phase phase_ = Phase::kReading;
  std::optional<RequestReader> reader_;
  const Route *route_ = nullptr;
  bool keep_alive_ = true;
  bool request_started_ = false; // a byte of the present request has arrived
  Clock::time_point deadline_{};
  std::size_t served_ = 0;
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<const void> body_share_; // of the body budget, for the request being read

  bool watching_ = false;
  AfterWatch after_watch_ = AfterWatch::kNothing;
  bool input_ended_ = false; // the client closed or shut down its sending side

  // The answer being written.
  Response answer_;
  bool close_after_ = false;
  bool head_only_ = false;
  std::unique_ptr<BeastResponse> beast_response_;
  std::unique_ptr<Serializer> serializer_;
  std::string pending_; // body bytes being written
  std::size_t pending_at_ = 0;
  bool last_piece_ = false;
  bool broken_ = false;
  int answered_status_ = 0;
};

} // namespace sorrely::server::http
