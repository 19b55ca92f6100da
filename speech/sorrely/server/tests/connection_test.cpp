// Connections: slow clients are cut off by the head and body deadlines while everyone else is
// answered, requests written back to back on one connection are all answered in order, and
// bytes that cannot be read as a next request end the connection cleanly.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server {
namespace {

using namespace std::chrono_literals;
using test_support::HarnessOptions;
using test_support::RawReply;
using test_support::ServerHarness;

// Limits short enough that a test sees the deadlines pass within a few seconds.
HarnessOptions short_deadlines() {
  HarnessOptions o;
  o.limits.head_timeout = 3s;
  o.limits.body_timeout = 3s;
  o.limits.idle_timeout = 3s;
  return o;
}

// Answers read one after another from `bytes` (each by its Content-Length); statuses in order.
std::vector<int> answer_statuses(const std::string &bytes,
                                 std::vector<std::string> *bodies = nullptr) {
  std::vector<int> statuses;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t head_end = bytes.find("\r\n\r\n", at);
    if (head_end == std::string::npos)
      break;
    RawReply one;
    one.bytes = bytes.substr(at, head_end + 4 - at);
    const std::string length = one.header("Content-Length");
    if (length.empty())
      break;
    const std::size_t end = head_end + 4 + std::stoull(length);
    if (end > bytes.size())
      break;
    statuses.push_back(one.status());
    if (bodies)
      bodies->push_back(bytes.substr(head_end + 4, end - head_end - 4));
    at = end;
  }
  return statuses;
}

std::string get(const std::string &path, const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string post(const std::string &path, const std::string &body, const std::string &extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Clients that each open a connection, start a request with `opening` and then send one more
// byte of `dribble` to every connection in turn, every `every`, until stopped.
class Tricklers {
public:
  Tricklers(int port, int count, std::string opening, std::string dribble,
            std::chrono::milliseconds every)
      : dribble_(std::move(dribble)) {
    for (int i = 0; i < count; ++i) {
      const int fd = tessra::test::connect_loopback(port);
      if (fd < 0)
        continue;
      test_support::send_all(fd, opening);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this, every] {
      for (std::size_t step = 0; !stop_; ++step) {
        for (int fd : dribble_.empty() ? std::vector<int>{} : fds_) {
          ::send(fd, &dribble_[step % dribble_.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }
  // How many connections the server has closed (after whatever answer it gave), and how many
  // of those it answered with `status` first; looks at least once, and waits up to `timeout`
  // for all to close.
  std::pair<std::size_t, std::size_t> closed_by_server(int status,
                                                       std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    got_.resize(fds_.size());
    closed_.resize(fds_.size(), false);
    for (;;) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (closed_[i])
          continue;
        char buf[4096];
        const ssize_t n = ::recv(fds_[i], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
          got_[i].append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
          closed_[i] = true;
      }
      const auto closed_count =
          static_cast<std::size_t>(std::count(closed_.begin(), closed_.end(), true));
      if (closed_count == fds_.size() || std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(20ms);
    }
    std::size_t closed_count = 0;
    std::size_t with_status = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (!closed_[i])
        continue;
      ++closed_count;
      RawReply r;
      r.bytes = got_[i];
      if (r.status() == status)
        ++with_status;
    }
    return {closed_count, with_status};
  }

private:
  std::string dribble_;
  std::vector<int> fds_;
  std::vector<std::string> got_;
  std::vector<bool> closed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Connections, SlowClientsAreCutOffWhileOthersAreAnswered) {
  const std::string header_line = "X-Slow: a\r\n";
  const struct {
    const char *name;
    std::string opening;
    int status; // the answer before the server closes
    std::size_t workers;
  } cases[] = {
      // Far more connections than workers, each adding a header line byte by byte: the head
      // waiter holds them, and answers each once its head deadline passes.
      {"trickled head", "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408, 32},
      // A complete head whose body trickles: a worker reads it until the body deadline and
      // answers as for any body that cannot be read; the pool outnumbers such clients.
      {"trickled body", post("/v1/tts", std::string(500, ' ')).substr(0, 120), 400,
       ConnectionLimits{}.worker_threads},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options = short_deadlines();
    options.limits.worker_threads = c.workers;
    ServerHarness server(options);
    Tricklers slow(server.port(), 160, c.opening, header_line, 100ms);
    ASSERT_EQ(slow.size(), 160u);
    // While they trickle, health and the listing answer.
    for (const std::string &request : {get("/v1/health"), get("/v1/styles"), get("/v1/health")}) {
      const RawReply reply = test_support::raw_exchange(server.port(), request, 5000);
      EXPECT_EQ(reply.status(), 200) << request;
    }
    EXPECT_EQ(slow.closed_by_server(0, 0ms).first, 0u) << "answered only once they were cut off";
    // Each slow client is answered and closed once its deadline passes.
    const auto [closed, answered] = slow.closed_by_server(c.status, 15s);
    EXPECT_EQ(closed, 160u);
    EXPECT_EQ(answered, 160u);
    EXPECT_EQ(test_support::raw_exchange(server.port(), get("/v1/health"), 5000).status(), 200);
  }
}

TEST(Connections, IdleAndOversizedHeadsAreClosed) {
  ServerHarness server(short_deadlines());
  // Silent connections hold no worker and are closed after the idle time, without an answer.
  Tricklers silent(server.port(), 200, "", "", 100ms);
  EXPECT_EQ(test_support::raw_exchange(server.port(), get("/v1/health"), 5000).status(), 200);
  EXPECT_EQ(silent.closed_by_server(0, 15s).first, 200u);
  // A head that never ends but keeps growing is refused once it passes the limit.
  const int fd = tessra::test::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  std::string head = "GET /v1/health HTTP/1.1\r\n";
  while (head.size() < 80 * 1024)
    head += "X-Filler: " + std::string(100, 'x') + "\r\n";
  test_support::send_all(fd, head);
  const RawReply reply = test_support::read_reply(fd, 5000, true);
  EXPECT_EQ(reply.status(), 431);
  EXPECT_TRUE(reply.closed);
  ::close(fd);
}

TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
  ServerHarness server;
  const std::string requests =
      get("/v1/health") + post("/v1/tts", R"({"text":"Hello there."})") + get("/nope") +
      post("/v1/tts", R"({"text": )") + get("/v1/styles") +
      post("/v1/audio/speech", R"({"model":"sorrely-3","input":"Two.","response_format":"flac"})") +
      get("/v1/health", "Connection: close\r\n");
  const std::vector<int> expected = {200, 200, 404, 422, 200, 200, 200};
  // All at once, and in small pieces as a slow network would deliver them.
  for (const std::size_t piece : {requests.size(), std::size_t{7}}) {
    SCOPED_TRACE(piece);
    const int fd = tessra::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < requests.size(); at += piece) {
      test_support::send_all(fd, requests.substr(at, piece));
      if (piece < requests.size())
        std::this_thread::sleep_for(1ms);
    }
    const RawReply reply = test_support::read_reply(fd, 20000, true);
    ::close(fd);
    std::vector<std::string> bodies;
    EXPECT_EQ(answer_statuses(reply.bytes, &bodies), expected);
    EXPECT_TRUE(reply.closed);
    if (bodies.size() == expected.size()) {
      EXPECT_TRUE(test_support::decode_audio(bodies[1]).ok);
      EXPECT_TRUE(test_support::decode_audio(bodies[5]).ok);
      EXPECT_NE(bodies[2].find("Not Found"), std::string::npos) << bodies[2];
    }
  }
}

TEST(Connections, InputThatCannotBeFollowedEndsTheConnectionAfterItsAnswer) {
  ServerHarness server;
  const struct {
    const char *name;
    std::string first;
    int status;
  } cases[] = {
      {"request line not understood", "NOT HTTP\r\n\r\n", 400},
      {"body left unread by the size guard",
       "POST /v1/styles/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 2000000\r\n\r\n" +
           std::string(3000, ' '),
       413},
      {"chunked body with a broken chunk",
       "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply =
        test_support::raw_exchange(server.port(), c.first + get("/v1/health"), 5000, true);
    EXPECT_EQ(answer_statuses(reply.bytes), std::vector<int>{c.status}) << reply.bytes;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(reply.closed);
  }
}

} // namespace
} // namespace sorrely::server
