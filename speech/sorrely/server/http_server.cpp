/*
 * Serves connections on a pool of workers without tying a worker to a silent client. An accepted
 * socket becomes a Connection and goes to serve(), which answers requests as long as complete
 * heads are at hand. Otherwise it gives the connection to the head waiter, whose callback queues
 * serve() on the pool again.
 */
#include "sorrely/server/http_server.h"

#include "sorrely/server/head_waiter.h"

namespace sorrely::server {

// The library's task queue for one listen: a worker pool, and the head waiter that feeds it.
// The library shuts the queue down when listening ends: the waiter goes first (closing what it
// watches), then the workers finish what they hold.
class HttpServer::Workers : public httplib::TaskQueue {
public:
  Workers(HttpServer &server)
      : pool_(server.limits_.worker_threads),
        waiter_(server.limits_, [this, &server](std::shared_ptr<Connection> connection) {
          pool_.enqueue([&server, connection] { server.serve(connection); });
        }) {}

  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override {
    waiter_.stop();
    pool_.shutdown();
  }
  HeadWaiter &waiter() { return waiter_; }

private:
  // Declared before the waiter, so destroyed after it: the waiter's callback enqueues into this
  // pool.
  httplib::ThreadPool pool_;
  HeadWaiter waiter_;
};

HttpServer::HttpServer(const ConnectionLimits &limits) : limits_(limits) {
  new_task_queue = [this]() -> httplib::TaskQueue * {
    workers_ = new Workers(*this);
    return workers_;
  };
  set_keep_alive_max_count(limits_.keep_alive_max_requests);
  // The cast drops fractions of a second.
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
}

HttpServer::~HttpServer() = default;

bool HttpServer::stopping() const { return svr_sock_ == INVALID_SOCKET; }

bool HttpServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>(sock);
  connection->begin_idle(SteadyClock::now());
  serve(std::move(connection));
  return true;
}

void HttpServer::serve(std::shared_ptr<Connection> connection) {
  // One byte over the limit, so that a head that is too large can be told from one that just fits.
  const std::size_t cap = limits_.max_head_bytes + 1;
  for (;;) {
    if (stopping())
      return;
    auto readiness = connection->readiness(limits_);
    if (readiness != Connection::Readiness::kReady) {
      const auto got = connection->fill_now(cap);
      readiness = connection->readiness(limits_);
      // Readiness is judged before the result of the read, since bytes that came before the client
      // closed may still complete a head.
      if (readiness == Connection::Readiness::kHeadTooLarge) {
        connection->refuse(431, "Request Header Fields Too Large");
        return;
      }
      if (readiness != Connection::Readiness::kReady) {
        // The move gives up this reference, so the connection must not be touched afterwards.
        if (got != Connection::Fill::kClosed)
          workers_->waiter().watch(std::move(connection));
        return;
      }
    }

    ConnectionStream stream(*connection, limits_, SteadyClock::now() + limits_.body_timeout);
    // Counts the present request too: with a limit of 5, the fifth is the last.
    const bool last = ++connection->served >= limits_.keep_alive_max_requests;
    bool closed = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    if (after_request_)
      after_request_();
    if (!ok || closed || last || stream.must_close())
      return;
    connection->begin_idle(SteadyClock::now());
  }
}

} // namespace sorrely::server
