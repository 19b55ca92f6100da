// The real fernwick-desktop program under a display: SIGTERM, SIGINT and Ctrl+Q each end it
// normally, and its speech sidecar ends with it. A copy of the program runs beside a stand-in
// sidecar in resources/tessra-tts-server/ (the program looks for it next to its own file); the
// stand-in writes its process id into the model cache folder it is given and waits.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessra/testing/services.h"
#include "test_support.h"
#include "x11_keys.h"

extern "C" char **environ;

namespace fernwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessra::test::Service;

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The program started from its copy with a home folder of its own; killed if still running at
// the end of the test.
class Desktop {
public:
  Desktop(const fs::path &exe, const fs::path &home, const fs::path &log) {
    std::vector<std::string> env_strings = {"HOME=" + home.string()};
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0) {
        env_strings.push_back(entry);
      }
    }
    std::vector<char *> envp;
    for (auto &s : env_strings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char *argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Desktop() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // How it ended, or nothing if it still runs after `limit`.
  std::optional<int> wait_end(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > end)
        break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(Program, SigtermSigintAndCtrlQEndItAndItsSidecar) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
  if (!display_opens())
    TESSRA_SERVICE_MISSING(Service::Display) << "cannot open display " << display;

  TempDir root;
  const fs::path exe = root.path() / "bin/fernwick-desktop";
  fs::create_directories(exe.parent_path());
  fs::copy_file(FERNWICK_DESKTOP_EXE, exe);
  write_script(root.path() / "bin/resources/tessra-tts-server/tessra-tts-server",
               "echo $$ > \"$SORRELY_CACHE_DIR/sidecar.pid.tmp\"\n"
               "mv \"$SORRELY_CACHE_DIR/sidecar.pid.tmp\" \"$SORRELY_CACHE_DIR/sidecar.pid\"\n"
               "exec sleep 120\n");

  const std::string ways[] = {"SIGTERM", "SIGINT", "Ctrl+Q"};
  for (const auto &way : ways) {
    SCOPED_TRACE(way);
    const fs::path home = root.path() / ("home-" + way);
    // Without XDG_DATA_HOME the program keeps its data under ~/.local/share/<identifier>.
    const fs::path pid_file = home / ".local/share/app.tessra.desktop/sorrely-models/sidecar.pid";
    const fs::path log = root.path() / ("log-" + way);
    fs::create_directories(home);

    Desktop desktop(exe, home, log);
    ASSERT_GT(desktop.pid(), 0) << "could not start " << exe;
    // The sidecar starts once the window exists and the loop runs.
    ASSERT_TRUE(
        eventually([&] { return fs::exists(pid_file) || desktop.wait_end(0ms).has_value(); }, 60s))
        << read_file(log);
    ASSERT_FALSE(desktop.wait_end(0ms).has_value())
        << "the program ended by itself: " << read_file(log);
    const pid_t sidecar = std::stoi(read_file(pid_file));
    ASSERT_TRUE(process_exists(sidecar));
    // Should the program leave it behind, it must not outlive the test either.
    struct KillAtEnd {
      pid_t pid;
      ~KillAtEnd() {
        if (process_exists(pid))
          kill(pid, SIGKILL);
      }
    } sidecar_guard{sidecar};

    if (way == "SIGTERM") {
      kill(desktop.pid(), SIGTERM);
    } else if (way == "SIGINT") {
      kill(desktop.pid(), SIGINT);
    } else {
      const auto problem = press_ctrl_q(desktop.pid(), 30s);
      ASSERT_EQ(problem, std::nullopt);
    }

    const auto status = desktop.wait_end(30s);
    ASSERT_TRUE(status.has_value()) << "still running 30 s later: " << read_file(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "ended with wait status " << *status << ": " << read_file(log);
    // Killed and reaped by the program before it ended: gone, not even a zombie.
    EXPECT_FALSE(process_exists(sidecar)) << "the sidecar outlived the program";
  }
}

} // namespace
} // namespace fernwick::test
