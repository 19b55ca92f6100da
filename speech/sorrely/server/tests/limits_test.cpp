// What no client may do to the server, however it sends: a body far larger than any request
// (under a cap on the address space), bodies that trickle in on hundreds of connections, chunked
// bodies past their route's limit, more pipelined requests than a connection serves, and more
// idle connections than the process may have descriptors. Each time the server stays up and
// health keeps answering at once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/server/api/routes.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/temp_dir.h"

extern char **environ;

namespace sorrely::server {
namespace {

using namespace std::chrono_literals;
using test_support::RawReply;
using test_support::ServerHarness;
using Clock = std::chrono::steady_clock;

// The address space is the one limit that sanitizers' shadow memory cannot live under.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string get(const std::string &path, const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// How long a fresh client waits for GET /v1/health, and its status (0: no answer within 5 s).
std::pair<int, Clock::duration> timed_health(int port) {
  const auto start = Clock::now();
  const RawReply reply = test_support::raw_exchange(port, get("/v1/health"), 5000);
  return {reply.status(), Clock::now() - start};
}

// The speech server in a child process under the given limits (see test_server_main.cpp). It
// ends when the object goes.
class ChildServer {
public:
  explicit ChildServer(const std::vector<std::string> &limits) {
    std::vector<std::string> args = {SORRELY_TEST_SERVER, test_support::small_model_dir().string(),
                                     (dir_.path() / "styles").string()};
    args.insert(args.end(), limits.begin(), limits.end());
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // "port N" once it listens.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 &&
           ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0)
      port_ = std::atoi(line.c_str() + 5);
  }
  ~ChildServer() {
    if (stdin_ >= 0)
      ::close(stdin_);
    if (pid_ <= 0)
      return;
    for (int i = 0; i < 100 && alive(); ++i)
      std::this_thread::sleep_for(50ms);
    if (alive()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0 || exited_)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }
  // CPU time the child has used, user and system.
  std::chrono::milliseconds cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
      fields >> skip; // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
  }

private:
  tessra::test::TempDir dir_{"sorrely-child-server"};
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  bool exited_ = false;
};

// `{"text":"hi","x":[0,0,...,0]}` of exactly `bytes` bytes (at least 21), piece by piece.
class HugeBody {
public:
  explicit HugeBody(std::size_t bytes) : zeros_((bytes - 21) / 2), pad_((bytes - 21) % 2) {}
  // The next piece of at most about 1 MiB; empty at the end.
  std::string next() {
    std::string out;
    if (!started_) {
      out = R"({"text":"hi","x":[)";
      started_ = true;
    }
    const std::size_t n = std::min<std::size_t>(zeros_, 1u << 19);
    zeros_ -= n;
    for (std::size_t i = 0; i < n; ++i)
      out += "0,";
    if (zeros_ == 0 && !ended_) {
      out += "0" + std::string(pad_, ' ') + "]}";
      ended_ = true;
    }
    return out;
  }

private:
  std::size_t zeros_;
  std::size_t pad_;
  bool started_ = false;
  bool ended_ = false;
};

// Sends `head` and then a HugeBody of `body_bytes` (chunked when `chunk`), for as long as the
// server takes it; returns the answer, read until the server closes.
RawReply send_huge_body(int port, const std::string &head, std::size_t body_bytes, bool chunk) {
  const int fd = tessra::test::connect_loopback(port);
  if (fd < 0)
    return {};
  const timeval send_timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
  HugeBody body(body_bytes);
  bool ok = test_support::send_all(fd, head);
  for (std::string piece = body.next(); ok && !piece.empty(); piece = body.next()) {
    if (chunk) {
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
      ok = test_support::send_all(fd, size + piece + "\r\n");
    } else {
      ok = test_support::send_all(fd, piece);
    }
  }
  if (ok && chunk)
    test_support::send_all(fd, "0\r\n\r\n");
  RawReply reply = test_support::read_reply(fd, 60000, true);
  ::close(fd);
  return reply;
}

TEST(HostileLimits, AHugeBodyUnderAnAddressSpaceCapLeavesTheServerUp) {
  if (kSanitized)
    GTEST_SKIP() << "sanitizers cannot run under an address-space cap";
  ChildServer server({"--address-space-mib", "4096"});
  ASSERT_GT(server.port(), 0) << "the capped server did not start";
  const std::size_t huge = 250u << 20; // below the 256 MiB every route used to take
  const std::string post = "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\n";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    const std::string head = post +
                             (chunked ? "Transfer-Encoding: chunked\r\n"
                                      : "Content-Length: " + std::to_string(huge) + "\r\n") +
                             "\r\n";
    const RawReply reply = send_huge_body(server.port(), head, huge, chunked);
    EXPECT_EQ(reply.status(), 413) << reply.bytes.substr(0, 300);
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(timed_health(server.port()).first, 200);
  }
  // The largest body the route takes, of the same shape, is read and answered.
  const std::size_t largest = [] {
    for (const auto &route : api_routes()) {
      if (route.path == "/v1/tts")
        return route.max_body_bytes;
    }
    return std::size_t{0};
  }();
  ASSERT_GT(largest, 0u);
  const RawReply reply = send_huge_body(
      server.port(), post + "Content-Length: " + std::to_string(largest) + "\r\n\r\n", largest,
      false);
  EXPECT_EQ(reply.status(), 200) << reply.bytes.substr(0, 300);
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(timed_health(server.port()).first, 200);
}

// Connections that each sent the head of a request and then trickle its body.
class SlowBodies {
public:
  SlowBodies(int port, int count, const std::string &head) {
    for (int i = 0; i < count; ++i) {
      const int fd = tessra::test::connect_loopback(port);
      if (fd < 0)
        continue;
      test_support::send_all(fd, head);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const int fd : fds_)
          ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 20 && !stop_; ++i)
          std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowBodies() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_)
      ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HostileLimits, SlowBodiesAndWaitingStreamsDoNotStarveHealth) {
  ServerHarness server;
  {
    // More than the 256 workers that used to read bodies, each holding a body open.
    SlowBodies slow(server.port(), 300,
                    "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: 100000\r\n\r\n{");
    ASSERT_EQ(slow.size(), 300u);
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
      const auto [status, took] = timed_health(server.port());
      EXPECT_EQ(status, 200);
      EXPECT_LT(took, 1s);
    }
  }
  {
    // 300 streamed syntheses waiting for a busy engine.
    std::unique_lock busy(server.state().synth_lock);
    const std::string body = R"({"text":"Hello there."})";
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      const int fd = tessra::test::connect_loopback(server.port());
      ASSERT_GE(fd, 0);
      test_support::send_all(fd, "POST /v1/tts/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
      const auto [status, took] = timed_health(server.port());
      EXPECT_EQ(status, 200);
      EXPECT_LT(took, 1s);
    }
    for (const int fd : fds)
      ::close(fd);
  }
}

std::string tts_head(std::size_t length, const std::string &extra = "") {
  return "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

void expect_busy(const RawReply &reply) {
  EXPECT_EQ(reply.status(), 503) << reply.bytes.substr(0, 300);
  EXPECT_EQ(reply.header("Retry-After"), "1");
  EXPECT_EQ(reply.body(), R"({"detail":"Server Busy"})");
}

TEST(HostileLimits, BodiesBeyondTheirBudgetAreTurnedAwayBeforeTheyAreSent) {
  test_support::HarnessOptions options;
  options.limits.max_buffered_body_bytes = 4096;
  ServerHarness server(options);
  // One body that holds most of the budget while it trickles in.
  const int holder = tessra::test::connect_loopback(server.port());
  ASSERT_GE(holder, 0);
  test_support::send_all(holder, tts_head(3000) + "{");
  std::this_thread::sleep_for(200ms);
  // A second does not fit beside it: its client gets the refusal instead of the invitation.
  const RawReply refused = test_support::raw_exchange(
      server.port(), tts_head(2000, "Expect: 100-continue\r\n"), 3000, true);
  expect_busy(refused);
  EXPECT_EQ(refused.bytes.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(timed_health(server.port()).first, 200);
  // Once the first client has gone, its room is free again.
  ::close(holder);
  std::string body = R"({"text":"Hi."})";
  body.resize(2000, ' ');
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = test_support::raw_exchange(server.port(), tts_head(body.size()) + body, 5000).status();
    if (status != 200)
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(HostileLimits, WorkBeyondTheQueueIsTurnedAwayWhileHealthAnswers) {
  test_support::HarnessOptions options;
  options.limits.worker_threads = 1;
  options.limits.max_waiting_jobs = 1;
  ServerHarness server(options);
  const std::string body = R"({"text":"Hi."})";
  const std::string request = tts_head(body.size()) + body;
  std::vector<int> fds;
  {
    // The engine is busy: the one worker waits for it with the first request, the second waits
    // for the worker, and a third finds no room.
    std::unique_lock busy(server.state().synth_lock);
    for (int i = 0; i < 2; ++i) {
      fds.push_back(tessra::test::connect_loopback(server.port()));
      ASSERT_GE(fds.back(), 0);
      test_support::send_all(fds.back(), request);
      std::this_thread::sleep_for(200ms);
    }
    expect_busy(test_support::raw_exchange(server.port(), request, 3000));
    EXPECT_EQ(timed_health(server.port()).first, 200);
  }
  // Those that were taken are answered once the engine is free.
  for (const int fd : fds) {
    EXPECT_EQ(test_support::read_reply(fd, 10000).status(), 200);
    ::close(fd);
  }
}

TEST(HostileLimits, ChunkedBodiesMeetTheRouteLimitAsTheyArrive) {
  ServerHarness server;
  for (const auto &route : api_routes()) {
    if (route.method != "POST" || route.path == "/v1/tts/batch")
      continue; // the batch's limit is too large to send here in good time
    SCOPED_TRACE(route.path);
    const int fd = tessra::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd, "POST " + route.path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Past the limit, without ever ending the body: the answer comes as the limit is passed.
    const std::string piece(64 * 1024, ' ');
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    for (std::size_t sent = 0; sent <= route.max_body_bytes; sent += piece.size()) {
      if (!test_support::send_all(fd, size + piece + "\r\n"))
        break;
    }
    const RawReply reply = test_support::read_reply(fd, 5000, true);
    EXPECT_EQ(reply.status(), 413) << reply.bytes.substr(0, 300);
    EXPECT_TRUE(reply.closed);
    ::close(fd);
  }
  EXPECT_EQ(timed_health(server.port()).first, 200);
}

TEST(HostileLimits, AnswersWrittenBeforeTheServerClosesReachTheClient) {
  ServerHarness server;
  const int fd = tessra::test::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // More than a connection serves (1000): the server closes with requests still unread.
  std::string requests;
  for (int i = 0; i < 1500; ++i)
    requests += get("/v1/health");
  ASSERT_TRUE(test_support::send_all(fd, requests));
  // The client reads late: the answers wait in its socket while the server closes.
  std::this_thread::sleep_for(500ms);
  std::string got;
  bool reset = false;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
      break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0)
      reset = errno == ECONNRESET;
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_FALSE(reset);
  std::size_t answers = 0;
  for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = got.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 1000u);
  // The last one says that the connection ends, and is whole.
  const std::size_t last = got.rfind("HTTP/1.1 200 OK");
  ASSERT_NE(last, std::string::npos);
  RawReply final_answer;
  final_answer.bytes = got.substr(last);
  EXPECT_EQ(final_answer.header("Connection"), "close");
  EXPECT_EQ(final_answer.body().size(), std::stoul(final_answer.header("Content-Length")));
}

// Connections that never send a byte.
std::vector<int> idle_connections(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = tessra::test::connect_loopback(port);
    if (fd >= 0)
      fds.push_back(fd);
  }
  return fds;
}

TEST(HostileLimits, IdleConnectionsBeyondTheOpenFileLimitLeaveHealthAnswering) {
  const struct {
    const char *name;
    const char *open_files;
  } cases[] = {
      // The soft limit a macOS application starts with: raised to the hard one at start.
      {"soft limit 256", "256:4096"},
      // Nothing to raise: at the limit, the connections idle longest are closed for new ones.
      {"hard limit 256", "256:256"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChildServer server({"--open-files", c.open_files});
    ASSERT_GT(server.port(), 0) << "the child server did not start";
    const auto idle = idle_connections(server.port(), 600);
    ASSERT_EQ(idle.size(), 600u);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
      const auto [status, took] = timed_health(server.port());
      EXPECT_EQ(status, 200);
      EXPECT_LT(took, 1s);
    }
    for (const int fd : idle)
      ::close(fd);
  }
}

TEST(HostileLimits, AtTheOpenFileLimitAcceptingWaitsWithoutSpinning) {
  ChildServer server({"--open-files", "128:128"});
  ASSERT_GT(server.port(), 0) << "the child server did not start";
  // Requests begun and never finished: nothing that may be closed to make room.
  std::vector<int> busy;
  for (int i = 0; i < 300; ++i) {
    const int fd = tessra::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd, "GET /v1/health HTTP/1.1\r\n");
    busy.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const auto before = server.cpu_time();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(server.cpu_time() - before, 400ms);
  EXPECT_TRUE(server.alive());
  for (const int fd : busy)
    ::close(fd);
  // Once they are gone, health is answered again.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = timed_health(server.port()).first == 200;
    if (!answered)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
}

} // namespace
} // namespace sorrely::server
