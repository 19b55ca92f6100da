// The sidecar program as the desktop program starts it: its own arguments are ignored, it serves
// on 127.0.0.1:7788 only, with exactly the five allowed origins.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tessra/build_config.h"
#include "tessra/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kPort = 7788;

bool can_connect(const char *address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

using tessra::test::TempDir;

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sidecar as a child process with a model cache directory and some arguments it must ignore.
class Sidecar {
public:
  // `lifeline`, when given, becomes the sidecar's descriptor 3 and is named as its lifeline.
  Sidecar(const fs::path &cache_dir, const fs::path &out_dir, const char *hub_endpoint,
          int lifeline = -1) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (lifeline >= 0) {
        // dup2 onto itself would keep the close-on-exec flag.
        if (lifeline == 3) {
          ::fcntl(3, F_SETFD, 0);
        } else {
          ::dup2(lifeline, 3);
        }
        ::setenv("TESSRA_PARENT_PIPE_FD", "3", 1);
      }
      ::setenv("SORRELY_CACHE_DIR", cache_dir.c_str(), 1);
      ::setenv("HF_ENDPOINT", hub_endpoint, 1);
      // A user's settings for servers started by hand, which the sidecar must not take.
      ::setenv("SORRELY_OPENAI_COMPAT", "1", 1);
      ::setenv("SORRELY_API_KEY", "a-key-the-desktop-does-not-know", 1);
      const int out = ::open((out_dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((out_dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(SIDECAR_BINARY, SIDECAR_BINARY, "--port", "9999", "--host", "0.0.0.0", "--cors", "",
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
  }
  ~Sidecar() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the port accepts connections or the process ends.
  bool wait_listening(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (can_connect("127.0.0.1", kPort))
        return true;
      if (ended())
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool ended() {
    if (exited_)
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }
  int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

TEST(Sidecar, ServesOnLoopback7788WithTheFiveOriginsWhateverItsArguments) {
  if (can_connect("127.0.0.1", kPort))
    GTEST_SKIP() << "port 7788 is already in use here";
  TempDir dir;
  fs::copy(fs::path(TESSRA_TESTDATA_DIR) / "sorrely-small", dir.path() / "model",
           fs::copy_options::recursive);
  Sidecar sidecar(dir.path() / "model", dir.path(), "http://127.0.0.1:1");
  ASSERT_TRUE(sidecar.wait_listening(std::chrono::seconds(30))) << read_file(dir.path() / "stderr");
  // Another test program may have taken the port between the check above and the start.
  if (sidecar.ended())
    GTEST_SKIP() << "port 7788 was taken while the sidecar started";

  EXPECT_FALSE(can_connect("127.0.0.2", kPort)); // bound to 127.0.0.1 alone
  EXPECT_FALSE(can_connect("127.0.0.1", 9999));  // its own arguments are ignored

  httplib::Client cli("127.0.0.1", kPort);
  const auto health = cli.Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const std::string allowed[] = {"http://localhost:3000", "http://127.0.0.1:3000",
                                 tessra::kProductionOrigin, tessra::kWebviewSchemeOrigin,
                                 tessra::kWebviewHttpsOrigin};
  for (const auto &origin : allowed) {
    const auto res = cli.Get("/v1/health", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  for (const std::string origin : {"http://localhost:3000/", "http://localhost:3001",
                                   "http://127.0.0.1:7788", "https://evil.example"}) {
    const auto res = cli.Get("/v1/health", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << origin;
  }
  // Neither the OpenAI-compatible profile nor an API key from the environment: the desktop speaks
  // to the native server without a key.
  const auto speech = cli.Post("/v1/tts", R"({"text":"Hi."})", "application/json");
  ASSERT_TRUE(speech);
  EXPECT_EQ(speech->status, 200);
  EXPECT_EQ(cli.Get("/v1/models")->status, 404);
  EXPECT_EQ(read_file(dir.path() / "stdout"), "sorrely serve listening on http://127.0.0.1:7788\n"
                                              "  docs:  http://127.0.0.1:7788/docs\n"
                                              "  model: sorrely-3\n");
}

// The desktop program keeps the only write end of the lifeline; when it is gone, however it
// ended, the sidecar ends too: while it serves, and while it is still loading its model.
TEST(Sidecar, EndsWhenItsLifelinePipeIsClosed) {
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN); // a write to a lifeline nobody reads fails
  struct Restore {
    void (*pipe)(int);
    ~Restore() { ::signal(SIGPIPE, pipe); }
  } restore{old_pipe};
  for (const bool wait_until_serving : {true, false}) {
    SCOPED_TRACE(wait_until_serving ? "serving" : "loading");
    if (can_connect("127.0.0.1", kPort))
      GTEST_SKIP() << "port 7788 is already in use here";
    TempDir dir;
    fs::copy(fs::path(TESSRA_TESTDATA_DIR) / "sorrely-small", dir.path() / "model",
             fs::copy_options::recursive);
    int lifeline[2];
    ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
    Sidecar sidecar(dir.path() / "model", dir.path(), "http://127.0.0.1:1", lifeline[0]);
    ::close(lifeline[0]);
    if (wait_until_serving) {
      ASSERT_TRUE(sidecar.wait_listening(std::chrono::seconds(30)))
          << read_file(dir.path() / "stderr");
      ASSERT_EQ(::write(lifeline[1], "x", 1), 1); // data on the lifeline is not the end
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_FALSE(sidecar.ended());
    }
    ::close(lifeline[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!sidecar.ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(sidecar.ended()) << "the sidecar outlived its lifeline";
    EXPECT_EQ(sidecar.exit_status(), 0);
    EXPECT_FALSE(can_connect("127.0.0.1", kPort));
  }
}

TEST(Sidecar, AModelThatCannotBeLoadedEndsTheProcessWithAFailureStatus) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty-cache");
  // The hub address is a closed loopback port, so the first-start download fails at once.
  Sidecar sidecar(dir.path() / "empty-cache", dir.path(), "http://127.0.0.1:1");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sidecar.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sidecar.ended());
  EXPECT_EQ(sidecar.exit_status(), 1);
  EXPECT_NE(read_file(dir.path() / "stderr").find("Failed to download model"), std::string::npos)
      << read_file(dir.path() / "stderr");
  // The listening lines come before the model is loaded; the failure comes after them.
  EXPECT_NE(read_file(dir.path() / "stdout").find("model: sorrely-3"), std::string::npos);
}

} // namespace
