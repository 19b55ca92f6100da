/*
 * Drives one connection through its requests: read the head, let the service judge it, read the
 * body, run the handler, write the answer, then start over or close. The steps are asynchronous
 * operations whose completion handlers check phase_ before going on, so one that wakes after the
 * connection has closed does nothing. They run on the socket's strand, and other threads reach a
 * started session by posting or dispatching to it; the registry lists shared between sessions have
 * a lock instead. Pending operations hold a shared pointer that keeps the session alive.
 */
#include "sorrely/server/http/session.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "sorrely/base/log.h"

namespace sorrely::server::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kReadSize = 64 * 1024;
// Bodies are written in slices, each with its own write deadline: a client that reads slowly
// but steadily is served, one that stops reading is dropped.
constexpr std::size_t kSlice = 256 * 1024;
// Bytes a client may send ahead (pipelined requests) while its request is handled; beyond
// them the connection is no longer read until the answer is out.
constexpr std::size_t kWatchCap = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::shared_ptr<spdlog::logger> logger() { return get_logger("server.http"); }

// The outermost error answer: a failure that escaped a handler, without details and without any
// layer's headers.
Response internal_error() {
  Response res = Response::content(500, "text/plain; charset=utf-8", "Internal Server Error");
  res.bare = true;
  return res;
}

// A handler has to answer before it returns: one that throws or returns without an answer gets the
// 500 below. An exception thrown after the answer was given is logged and changes nothing for the
// client.
void run_handler(const Handler &handler, Exchange &exchange) {
  const Request &req = exchange.request();
  try {
    handler(exchange);
  } catch (const std::exception &e) {
    logger()->error("Exception in {} {}: {}", req.method, req.path, e.what());
  } catch (...) {
    logger()->error("Exception in {} {}: unknown error", req.method, req.path);
  }
  if (!exchange.answered())
    exchange.answer(internal_error());
}

// A share of the body budget, given back when the last holder lets it go.
class BodyShare {
public:
  BodyShare(std::shared_ptr<std::atomic<std::size_t>> in_use, std::size_t bytes)
      : in_use_(std::move(in_use)), bytes_(bytes) {}
  ~BodyShare() { *in_use_ -= bytes_; }
  BodyShare(const BodyShare &) = delete;
  BodyShare &operator=(const BodyShare &) = delete;

private:
  std::shared_ptr<std::atomic<std::size_t>> in_use_;
  std::size_t bytes_;
};

// Adds the bytes to the shared count, or returns null when that would pass the budget. A count of
// zero admits a body of any size, so one larger than the budget can be served alone: with a budget
// of 100, 150 is granted at 0, and 1 more is refused because 151 > 100.
std::shared_ptr<const void> reserve_body(const std::shared_ptr<std::atomic<std::size_t>> &in_use,
                                         std::size_t bytes, std::size_t budget) {
  std::size_t now = in_use->load();
  do {
    if (now != 0 && now + bytes > budget)
      return nullptr;
  } while (!in_use->compare_exchange_weak(now, now + bytes));
  return std::make_shared<const BodyShare>(in_use, bytes);
}

std::string_view view_of(const beast::flat_buffer &buffer) {
  const auto data = buffer.data();
  return {static_cast<const char *>(data.data()), data.size()};
}

} // namespace

Server::Core::Core(Service &service_, const ConnectionLimits &limits_)
    : service(service_), limits(limits_),
      ioc(static_cast<int>(std::max<std::size_t>(1, limits_.io_threads))), acceptor(ioc),
      accept_retry(ioc), work(limits_.worker_threads, limits_.max_waiting_jobs) {}

// The timer shares the stream's executor, the strand made at accept, so its handler cannot run at
// the same time as the read and write handlers.
Session::Session(Server::Core &core, tcp::socket socket)
    : core_(core), registry_(core.registry), stream_(std::move(socket)),
      read_timer_(stream_.get_executor()) {}

Session::~Session() {
  std::lock_guard lock(registry_->mutex);
  if (idle_entry_)
    registry_->idle.erase(*idle_entry_);
  if (registered_)
    registry_->sessions.erase(*registered_);
}

void Session::start() {
  error_code ec;
  const auto peer = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    peer_address_ = peer.address().to_string();
    peer_port_ = peer.port();
  }
  {
    std::lock_guard lock(registry_->mutex);
    registered_ = registry_->sessions.insert(registry_->sessions.end(), weak_from_this());
  }
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->next_request(); });
}

void Session::close_from_outside() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

// The session was chosen as idle on another thread, and a request may have begun since; the check
// is made again on the strand and such a session is left alone.
void Session::shed_if_idle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kReading && !self->request_started_)
      self->close_now();
  });
}

// Appending at the end keeps the list ordered with the longest wait first, which shedding relies
// on. Asking for the state already held changes nothing, so a session keeps its place.
void Session::set_idle(bool idle) {
  std::lock_guard lock(registry_->mutex);
  if (idle && !idle_entry_) {
    idle_entry_ = registry_->idle.insert(registry_->idle.end(), weak_from_this());
  } else if (!idle && idle_entry_) {
    registry_->idle.erase(*idle_entry_);
    idle_entry_.reset();
  }
}

// ---- Reading -----------------------------------------------------------------------------------

void Session::next_request() {
  if (phase_ == Phase::kClosed)
    return;
  phase_ = Phase::kReading;
  reader_.emplace(core_.limits.max_head_bytes);
  body_share_.reset();
  reader_->head().remote_address = peer_address_;
  reader_->head().remote_port = peer_port_;
  route_ = nullptr;
  exchange_.reset();
  keep_alive_ = true;
  // Bytes sent ahead belong to the next request, so the head's deadline starts at once. This comes
  // before the input_ended_ check, so that requests received before the client stopped sending are
  // still served.
  if (buffer_.size() > 0) {
    request_started_ = true;
    deadline_ = Clock::now() + core_.limits.head_timeout;
    advance();
    return;
  }
  if (input_ended_) {
    close_now();
    return;
  }
  request_started_ = false;
  set_idle(true);
  deadline_ = Clock::now() + core_.limits.idle_timeout;
  read_more();
}

// Feeds the reader once and acts on the stage it reaches. A feed stops at the end of the head;
// on_head_done comes back here through begin_body, and body bytes left in buffer_ are fed then.
void Session::advance() {
  auto &reader = *reader_;
  if ((reader.stage() == RequestReader::Stage::kHead ||
       reader.stage() == RequestReader::Stage::kBody) &&
      buffer_.size() > 0) {
    buffer_.consume(reader.feed(view_of(buffer_)));
  }
  switch (reader.stage()) {
  case RequestReader::Stage::kHead:
  case RequestReader::Stage::kBody:
    if (input_ended_) {
      // The client stopped sending in the middle of a request; it may still read.
      refuse(400, std::string(reason_phrase(400)));
      return;
    }
    read_more();
    return;
  case RequestReader::Stage::kFailed:
    refuse_malformed();
    return;
  case RequestReader::Stage::kHeadDone:
    on_head_done();
    return;
  case RequestReader::Stage::kDone:
    on_request_done();
    return;
  }
}

// Setting the expiry cancels the earlier wait. deadline_ is a fixed point in time, so re-arming
// for the next read does not extend it: with a head timeout of 10 s, a client sending one byte a
// second still runs out at 10 s.
void Session::arm_timer() {
  read_timer_.expires_at(deadline_);
  read_timer_.async_wait([self = shared_from_this()](const error_code &ec) {
    if (ec)
      return; // re-armed or cancelled
    if (self->phase_ == Phase::kLingering) {
      self->close_now();
    } else if (self->phase_ == Phase::kReading && self->read_pending_) {
      // The cancelled read ends with an error, as a lost connection does; this flag lets on_read
      // tell the two apart.
      self->timed_out_ = true;
      error_code ignored;
      self->stream_.socket().cancel(ignored);
    }
  });
}

void Session::read_more() {
  // Reads end by the session's own deadline, which still lets it answer 408; the stream's own
  // timeouts (which close the socket) are for writes only.
  stream_.expires_never();
  arm_timer();
  read_pending_ = true;
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void Session::on_read(const error_code &ec, std::size_t bytes) {
  read_pending_ = false;
  if (phase_ != Phase::kReading)
    return;
  if (ec) {
    const bool timed_out = std::exchange(timed_out_, false);
    if (!request_started_) {
      // Silent past the idle time, or gone between two requests: nothing to answer.
      close_now();
      return;
    }
    if (timed_out) {
      // A body that cannot be read in time is answered like any other body that cannot be read.
      const bool body = reader_->stage() == RequestReader::Stage::kBody;
      refuse(body ? 400 : 408, std::string(reason_phrase(body ? 400 : 408)));
      return;
    }
    input_ended_ = true;
    refuse(400, std::string(reason_phrase(400)));
    return;
  }
  buffer_.commit(bytes);
  if (!request_started_) {
    request_started_ = true;
    set_idle(false);
    deadline_ = Clock::now() + core_.limits.head_timeout;
  }
  advance();
}

// Decides from the head alone whether the body is read. Paths that answer here with a body still
// unread close the connection, because those bytes would otherwise be parsed as the next request.
void Session::on_head_done() {
  const Request &head = reader_->head();
  keep_alive_ = reader_->keep_alive();
  HeadDecision decision;
  try {
    decision = core_.service.on_head(head);
  } catch (const std::exception &e) {
    logger()->error("Exception in {} {}: {}", head.method, head.path, e.what());
    send(internal_error(), true);
    return;
  }
  if (decision.answer) {
    // The body, if any, stays unread: the connection cannot go on after the answer.
    Response answer = std::move(*decision.answer);
    const bool close = answer.close || reader_->has_body() || !keep_alive_;
    send(std::move(answer), close);
    return;
  }
  route_ = decision.route;
  if (route_ == nullptr) {
    send(detail_answer(404), reader_->has_body() || !keep_alive_);
    return;
  }
  const auto length = reader_->content_length();
  // Just a declared length can be judged here. A chunked body fails in the reader once it passes
  // the limit, and refuse_malformed then leads to the same 413 answer.
  if (length && *length > route_->max_body_bytes) {
    refuse(413, std::string(reason_phrase(413)));
    return;
  }
  if (reader_->has_body()) {
    // Room for the body is taken before the client is invited to send it.
    const std::size_t bytes =
        static_cast<std::size_t>(reader_->content_length().value_or(route_->max_body_bytes));
    // A chunked body reserves the route's whole limit, since its size is unknown: with a limit of
    // 1000 bytes it takes 1000 even if 10 arrive.
    body_share_ = reserve_body(core_.body_bytes, bytes, core_.limits.max_buffered_body_bytes);
    if (!body_share_) {
      Response busy = detail_answer(503, "Server Busy");
      busy.headers.set("Retry-After", "1");
      busy.bare = true;
      send(std::move(busy), true);
      return;
    }
  }
  if (reader_->expects_continue() && reader_->has_body() && head.version == 11) {
    // Only now, with the head's checks passed, is the client invited to send its body.
    phase_ = Phase::kWriting;
    stream_.expires_after(core_.limits.write_timeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](const error_code &ec, std::size_t) {
                       if (self->phase_ == Phase::kClosed)
                         return;
                       if (ec) {
                         self->close_now();
                         return;
                       }
                       self->phase_ = Phase::kReading;
                       self->begin_body();
                     });
    return;
  }
  begin_body();
}

// read_body has to come before advance: it moves the reader out of kHeadDone, which would
// otherwise lead straight back to on_head_done. The deadline covers the whole body, not each read.
void Session::begin_body() {
  reader_->read_body(route_->max_body_bytes);
  deadline_ = Clock::now() + core_.limits.body_timeout;
  advance();
}

void Session::on_request_done() {
  read_timer_.cancel();
  // The exchange is given this callback and the session holds the exchange, so a strong pointer
  // here could keep both alive in a cycle. When the session has gone, the answer's stream is
  // cancelled so that its work can stop.
  auto deliver = [weak = weak_from_this()](Response response) {
    auto self = weak.lock();
    if (!self) {
      if (response.stream)
        response.stream->cancel();
      return;
    }
    self->deliver(std::move(response));
  };
  // The body's share is handed over with the request, so that next_request and close_now do not
  // give it back while a worker may still be using the bytes.
  exchange_ = std::make_shared<Exchange>(reader_->take(), std::move(deliver),
                                         std::exchange(body_share_, nullptr));
  reader_.reset();
  // Counted before the answer, so the limit in on_answer includes this request: with
  // keep_alive_max_requests at 3, the third answer closes the connection.
  ++served_;
  phase_ = Phase::kHandling;
  dispatch();
}

void Session::refuse_malformed() {
  const auto &reader = *reader_;
  // A chosen route means the head was accepted and the fault lies in the body, which the service
  // is not asked to word. Without a method there is too little of the head to show it.
  if (route_ == nullptr && !reader.head().method.empty()) {
    std::optional<Response> worded;
    try {
      worded = core_.service.on_malformed(
          reader.head(), Malformation{reader.failure_status(), reader.bad_length()});
    } catch (const std::exception &e) {
      logger()->error("wording a refusal failed: {}", e.what());
    }
    if (worded) {
      worded->bare = true;
      send(std::move(*worded), true);
      return;
    }
  }
  refuse(reader.failure_status(), reader.failure_reason());
}

void Session::refuse(int status, const std::string &reason) {
  Response answer = status == 413 && route_ != nullptr && route_->too_large
                        ? route_->too_large()
                        : detail_answer(status, reason);
  answer.bare = true;
  send(std::move(answer), true);
}

// ---- Handling ----------------------------------------------------------------------------------

void Session::dispatch() {
  const Route &route = *route_;
  if (route.runs == Runs::kInline) {
    run_handler(route.handler, *exchange_);
    return;
  }
  const Handler *handler = &route.handler; // routes live as long as the server
  // The job holds the exchange and not the session, so it can finish after the connection has
  // gone. An answer given at once still waits for this strand, so watch_client below runs first.
  if (!core_.work.try_post([exchange = exchange_, handler] { run_handler(*handler, *exchange); })) {
    Response busy = detail_answer(503, "Server Busy");
    busy.headers.set("Retry-After", "1");
    busy.bare = true;
    exchange_->answer(std::move(busy));
    return;
  }
  watch_client();
}

// Keeps a read pending while a queued handler works or its answer is written, to notice a hang-up
// and collect requests sent ahead. The cap is checked before each read of up to 4096 bytes: at
// 65,535 bytes another read starts, so the buffer can reach 69,631.
void Session::watch_client() {
  if (watching_ || input_ended_ || phase_ == Phase::kClosed || phase_ == Phase::kLingering ||
      buffer_.size() >= kWatchCap) {
    return;
  }
  watching_ = true;
  stream_.expires_never(); // only the read's timer: a write in progress keeps its own
  stream_.async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&Session::on_watch, shared_from_this()));
}

void Session::on_watch(const error_code &ec, std::size_t bytes) {
  watching_ = false;
  if (phase_ == Phase::kClosed)
    return;
  // A value other than kNothing means on_written found this read pending and cancelled it. The
  // abort is then the session's own doing and not a sign that the client left.
  const AfterWatch next = std::exchange(after_watch_, AfterWatch::kNothing);
  if (!ec) {
    buffer_.commit(bytes); // a request sent ahead: served after this one
  } else if (!(ec == net::error::operation_aborted && next != AfterWatch::kNothing)) {
    client_left();
    if (phase_ == Phase::kClosed)
      return;
  }
  if (next != AfterWatch::kNothing) {
    proceed(next);
    return;
  }
  watch_client();
}

void Session::client_left() {
  input_ended_ = true;
  if (exchange_)
    exchange_->mark_client_gone();
  if (phase_ == Phase::kWriting && answer_.stream) {
    // Nobody is there for the rest of the stream: its work stops.
    close_now();
  }
}

// ---- Writing -----------------------------------------------------------------------------------

void Session::deliver(Response response) {
  // An inline handler answers on the session's own strand: it goes on at once, without a hop
  // through the scheduler. From a worker this queues like a post.
  net::dispatch(stream_.get_executor(),
                [self = shared_from_this(), response = std::move(response)]() mutable {
                  self->on_answer(std::move(response));
                });
}

void Session::on_answer(Response response) {
  if (phase_ == Phase::kClosed) {
    if (response.stream)
      response.stream->cancel();
    return;
  }
  const bool close = response.close || !keep_alive_ ||
                     served_ >= core_.limits.keep_alive_max_requests ||
                     (input_ended_ && buffer_.size() == 0) || core_.stopping;
  send(std::move(response), close);
}

// Serves handlers' answers and refusals alike; for a refusal there is no exchange and the request
// is still in reader_. Status and headers are used after on_answer, because the service may change
// both.
void Session::send(Response response, bool close_after) {
  phase_ = Phase::kWriting;
  read_timer_.cancel();
  set_idle(false);
  answer_ = std::move(response);
  close_after_ = close_after || answer_.close;
  const Request *request = exchange_ ? &exchange_->request() : reader_ ? &reader_->head() : nullptr;
  if (request != nullptr && request->method.empty())
    request = nullptr; // refused before its head was read
  if (request != nullptr && !answer_.bare) {
    try {
      core_.service.on_answer(*request, answer_);
    } catch (const std::exception &e) {
      logger()->error("answer layers failed: {}", e.what());
    }
  }
  head_only_ = request != nullptr && request->method == "HEAD";
  answered_status_ = answer_.status;

  auto res = std::make_unique<BeastResponse>();
  res->version(11);
  res->result(static_cast<unsigned>(answer_.status));
  res->reason(reason_phrase(answer_.status));
  // The framing fields are set here alone, since a handler's own values could contradict the bytes
  // that follow. This has to come after on_answer, which may add headers.
  for (const char *framing : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"})
    answer_.headers.erase(framing);
  std::vector<Headers::Field> fields(answer_.headers.begin(), answer_.headers.end());
  if (answer_.stream) {
    fields.emplace_back("Transfer-Encoding", "chunked");
  } else {
    // Taken before the body is moved to pending_. A HEAD answer states this size too, though its
    // body is not written.
    fields.emplace_back("Content-Length", std::to_string(answer_.body.size()));
  }
  if (close_after_) {
    fields.emplace_back("Connection", "close");
  } else {
    fields.emplace_back(
        "Keep-Alive",
        fmt::format(
            "timeout={}, max={}",
            std::chrono::duration_cast<std::chrono::seconds>(core_.limits.idle_timeout).count(),
            core_.limits.keep_alive_max_requests));
  }
  // In order of their names, as the server has always sent them.
  std::stable_sort(fields.begin(), fields.end(), [](const auto &a, const auto &b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end(), [](char x, char y) {
                                          return std::tolower(static_cast<unsigned char>(x)) <
                                                 std::tolower(static_cast<unsigned char>(y));
                                        });
  });
  for (const auto &[name, value] : fields)
    res->insert(name, value);
  res->body().data = nullptr;
  res->body().size = 0;
  res->body().more = true;
  beast_response_ = std::move(res);
  serializer_ = std::make_unique<Serializer>(*beast_response_);
  pending_ = answer_.stream ? std::string() : std::move(answer_.body);
  pending_at_ = 0;
  last_piece_ = !answer_.stream;
  broken_ = false;
  if (head_only_ || answer_.stream) {
    write_head();
  } else {
    write_slice(); // the head goes out with the first slice of the body, in one write
  }
}

// Sends the head by itself for HEAD answers, which end there, and for streams, so that the client
// has the status and headers before the first piece is ready.
void Session::write_head() {
  stream_.expires_after(core_.limits.write_timeout);
  bhttp::async_write_header(stream_, *serializer_,
                            [self = shared_from_this()](const error_code &ec, std::size_t) {
                              if (self->phase_ == Phase::kClosed)
                                return;
                              if (ec) {
                                self->close_now();
                                return;
                              }
                              if (self->head_only_) {
                                self->on_written();
                              } else if (self->answer_.stream) {
                                self->pull_piece();
                              } else {
                                self->write_slice();
                              }
                            });
}

// Writes pending_ slice by slice, calling itself after each. A known body of 600 KiB goes out as
// 262,144, 262,144 and 90,112 bytes, with body.more false for the third alone. An empty body goes
// straight to finish_body. A stream keeps more true in its last slice, because finish_body has yet
// to settle whether the message ends properly.
void Session::write_slice() {
  if (pending_at_ >= pending_.size()) {
    pending_.clear();
    pending_at_ = 0;
    if (!last_piece_) {
      pull_piece();
    } else {
      finish_body();
    }
    return;
  }
  const std::size_t n = std::min(kSlice, pending_.size() - pending_at_);
  auto &body = beast_response_->body();
  body.data = pending_.data() + pending_at_;
  body.size = n;
  // The last slice of a body known in full ends the message in the same write.
  body.more = !(last_piece_ && !answer_.stream && pending_at_ + n == pending_.size());
  stream_.expires_after(core_.limits.write_timeout);
  bhttp::async_write(stream_, *serializer_,
                     [self = shared_from_this(), n](error_code ec, std::size_t) {
                       if (self->phase_ == Phase::kClosed)
                         return;
                       // Beast reports need_buffer when it has used up the slice and expects
                       // another, so it is no failure here.
                       if (ec == bhttp::error::need_buffer)
                         ec = {};
                       if (ec) {
                         self->close_now();
                         return;
                       }
                       if (self->serializer_->is_done()) {
                         self->on_written();
                         return;
                       }
                       self->pending_at_ += n; // need_buffer: the whole slice is out
                       self->write_slice();
                     });
}

// Posting brings the piece to the strand and keeps a source that answers at once from recursing
// through on_piece and write_slice. The weak pointer lets the session go while its source is still
// working.
void Session::pull_piece() {
  answer_.stream->pull([weak = weak_from_this()](BodySource::Piece piece) {
    auto self = weak.lock();
    if (!self)
      return;
    net::post(self->stream_.get_executor(),
              [self, piece = std::move(piece)]() mutable { self->on_piece(std::move(piece)); });
  });
}

void Session::on_piece(BodySource::Piece piece) {
  if (phase_ != Phase::kWriting)
    return;
  pending_ = std::move(piece.bytes);
  pending_at_ = 0;
  // A broken piece also counts as the last: its bytes are still written, and then finish_body ends
  // the connection.
  last_piece_ = piece.last || piece.broken;
  broken_ = piece.broken;
  write_slice();
}

void Session::finish_body() {
  if (broken_) {
    // The body cannot be completed: the connection ends without its end mark, so the client
    // sees the answer cut off.
    answer_.stream.reset();
    close_after_ = true;
    on_written();
    return;
  }
  // No data and more set to false make the serializer write what is still due: the closing chunk
  // of a stream, or the head of an answer whose body is empty.
  auto &body = beast_response_->body();
  body.data = nullptr;
  body.size = 0;
  body.more = false;
  stream_.expires_after(core_.limits.write_timeout);
  bhttp::async_write(stream_, *serializer_,
                     [self = shared_from_this()](const error_code &ec, std::size_t) {
                       if (self->phase_ == Phase::kClosed)
                         return;
                       if (ec) {
                         self->close_now();
                         return;
                       }
                       self->on_written();
                     });
}

void Session::on_written() {
  const Request *request = exchange_ ? &exchange_->request() : nullptr;
  if (request == nullptr && reader_ && !reader_->head().method.empty())
    request = &reader_->head();
  if (request != nullptr) {
    try {
      core_.service.on_done(*request, answered_status_);
    } catch (const std::exception &e) {
      logger()->error("after-answer step failed: {}", e.what());
    }
  }
  answer_ = Response(); // releases what the answer held
  serializer_.reset();
  beast_response_.reset();
  pending_ = std::string();
  pending_at_ = 0;
  // The next request must not start while the watching read is pending, since that read is still
  // using space prepared in buffer_.
  const AfterWatch next = close_after_ ? AfterWatch::kClose : AfterWatch::kNextRequest;
  if (watching_) {
    // The read that watched for a hang-up ends first; on_watch goes on from there.
    after_watch_ = next;
    error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  proceed(next);
}

void Session::proceed(AfterWatch next) {
  if (next == AfterWatch::kClose) {
    linger();
  } else {
    next_request();
  }
}

// ---- Ending ------------------------------------------------------------------------------------

void Session::linger() {
  if (phase_ == Phase::kClosed)
    return;
  phase_ = Phase::kLingering;
  set_idle(false);
  if (exchange_)
    exchange_->mark_client_gone();
  error_code ignored;
  // Closing a socket with unread input can make TCP send a reset, which may destroy the answer
  // before the client has read it. So the sending side is closed first, and input is read and
  // dropped until the client closes or the deadline passes.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (input_ended_) {
    close_now();
    return;
  }
  deadline_ = Clock::now() + core_.limits.linger_timeout;
  arm_timer();
  buffer_.clear();
  stream_.expires_never();
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          beast::bind_front_handler(&Session::on_linger_read, shared_from_this()));
}

// The timer is not re-armed here, so linger_timeout bounds the whole drain, however much the
// client sends.
void Session::on_linger_read(const error_code &ec, std::size_t) {
  if (phase_ != Phase::kLingering)
    return;
  if (ec) {
    close_now();
    return;
  }
  buffer_.clear(); // dropped
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          beast::bind_front_handler(&Session::on_linger_read, shared_from_this()));
}

// Several paths can lead here, and the phase makes later calls do nothing. It is set first so that
// handlers of operations aborted below see kClosed and return.
void Session::close_now() {
  if (phase_ == Phase::kClosed)
    return;
  phase_ = Phase::kClosed;
  read_timer_.cancel();
  body_share_.reset();
  if (exchange_)
    exchange_->mark_client_gone();
  if (answer_.stream)
    answer_.stream->cancel();
  set_idle(false);
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  // pending_ and serializer_ are left in place, because an aborted write may refer to them until
  // its handler has run.
  answer_ = Response();
  std::lock_guard lock(registry_->mutex);
  if (registered_) {
    registry_->sessions.erase(*registered_);
    registered_.reset();
  }
}

} // namespace sorrely::server::http
