#include "speech_client/tts_sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sidecar_setup.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace fernwick::speech_client {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kSidecarPath = "resources/tessra-tts-server/tessra-tts-server";

// Reports what it was started with, writes to both output streams (which must go nowhere) and
// then waits to be killed.
constexpr const char *kStandIn = R"(#!/bin/sh
printf '%s|%s' "$#" "$SORRELY_CACHE_DIR" > "$SORRELY_CACHE_DIR/seen.tmp"
mv "$SORRELY_CACHE_DIR/seen.tmp" "$SORRELY_CACHE_DIR/seen"
echo "stand-in stdout"
echo "stand-in stderr" >&2
exec sleep 30
)";

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Running, as opposed to gone or ended and waiting for its (new) parent to reap it.
bool process_runs(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

template <class Pred> bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return done();
}

// A sidecar that listens on the sidecar's port and says so in its cache directory. A process it
// leaves behind (no parent-death signal reaches it) notes when the lifeline pipe reads end of
// file, which happens only once the desktop program, its only writer, is gone.
constexpr const char *kListeningStandIn = R"(#!/bin/sh
( cat <&"$TESSRA_PARENT_PIPE_FD" >/dev/null 2>&1; : > "$SORRELY_CACHE_DIR/lifeline-ended" ) &
exec /usr/bin/python3 -c '
import os, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7788))
s.listen()
open(sys.argv[1] + ".tmp", "w").close()
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(60)
' "$SORRELY_CACHE_DIR/listening"
)";

class TtsSidecarTest : public ::testing::Test {
protected:
  void SetUp() override {
    app_.resources = root_ / "bundle";
    app_.data = root_ / "data";
  }
  // Then the environment is restored and the folder removed.
  void TearDown() override { kill_tts_sidecar(app_.sidecar); }

  void install_sidecar(const std::string &content, fs::perms perms) {
    const fs::path exe = *app_.resources / kSidecarPath;
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << content;
    fs::permissions(exe, perms);
  }

  // Launches and returns what the program wrote to its standard error.
  std::string launch() {
    ::testing::internal::CaptureStderr();
    launch_tts_sidecar(app_.sidecar, app_.folders());
    return ::testing::internal::GetCapturedStderr();
  }

  tessra::test::TempDir dir_{"sidecar-test"};
  const fs::path root_ = dir_.path();
  tessra::test::ScopedEnv env_;
  test::SidecarSetup app_;
};

TEST_F(TtsSidecarTest, MissingSidecarPrintsOneLineAndCreatesNoCacheDir) {
  const std::string not_bundled =
      "[tts] sidecar not bundled — on-device TTS off (cloud/browser fallback)\n";
  EXPECT_EQ(launch(), not_bundled);
  EXPECT_FALSE(app_.sidecar.pid());
  EXPECT_FALSE(fs::exists(*app_.data / "sorrely-models"));

  app_.resources.reset(); // the shell cannot tell where its resources are
  EXPECT_EQ(launch(), not_bundled);
  EXPECT_FALSE(app_.sidecar.pid());
}

TEST_F(TtsSidecarTest, SidecarThatCannotBeExecutedPrintsTheSystemReason) {
  install_sidecar(kStandIn, fs::perms::owner_read | fs::perms::owner_write);
  // Root may execute any file with an execute bit, but never one without any.
  EXPECT_EQ(launch(),
            "[tts] sidecar spawn failed: Permission denied — falling back to cloud/browser TTS\n");
  EXPECT_FALSE(app_.sidecar.pid());
  EXPECT_TRUE(fs::is_directory(*app_.data / "sorrely-models"))
      << "the cache directory is made before the spawn";
}

TEST_F(TtsSidecarTest, SpawnedSidecarGetsItsCacheDirAndNoOutputAndIsKilledAtExit) {
  const struct {
    const char *name;
    bool has_data_dir;
  } cases[] = {{"data directory known", true}, {"data directory unknown", false}};

  install_sidecar(kStandIn, fs::perms::owner_all);
  // What the desktop program has open or ignores must not reach the child.
  // Above 3, which the child gets as its lifeline.
  const int opened = ::open("/dev/zero", O_RDONLY);
  const int marker_fd = ::fcntl(opened, F_DUPFD, 10);
  ::close(opened);
  ASSERT_GE(marker_fd, 10);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  struct Restore {
    int fd;
    void (*pipe)(int);
    ~Restore() {
      ::close(fd);
      ::signal(SIGPIPE, pipe);
    }
  } restore{marker_fd, old_pipe};
  // An inherited value must not reach the child; TMPDIR steers the fallback into the test root.
  env_.set("SORRELY_CACHE_DIR", "/inherited/value");
  env_.set("TMPDIR", root_.string());

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.has_data_dir)
      app_.data.reset();
    const fs::path cache =
        c.has_data_dir ? root_ / "data" / "sorrely-models" : root_ / "tessra-sorrely-models";

    const std::string err = launch();
    const auto pid = app_.sidecar.pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(err, "[tts] sidecar spawned (pid " + std::to_string(*pid) + ")\n");

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(cache / "seen") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(cache / "seen"), "0|" + cache.string()) << "no arguments, the cache dir";

    const fs::path proc = fs::path("/proc") / std::to_string(*pid);
    while (read_file(proc / "comm") != "sleep\n" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    for (const char *fd : {"1", "2"})
      EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null");
    EXPECT_FALSE(fs::exists(proc / "fd" / std::to_string(marker_fd)))
        << "the desktop program's descriptors stay with it";
    const std::string status = read_file(proc / "status");
    const auto ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is back to its default action";

    kill_tts_sidecar(app_.sidecar);
    EXPECT_FALSE(app_.sidecar.pid());
    EXPECT_FALSE(process_exists(*pid)) << "killed and reaped, not left as a zombie";
  }
}

TEST_F(TtsSidecarTest, ASidecarThatEndsByItselfIsReapedAtOnceWithItsStatusLogged) {
  kill_tts_sidecar(app_.sidecar); // never started: nothing to do
  struct Case {
    const char *script;
    const char *line;
  } cases[] = {
      {"#!/bin/sh\nexit 3\n", "[tts] sidecar exited with status 3\n"},
      {"#!/bin/sh\nkill -TERM $$\nsleep 30\n", "[tts] sidecar ended by signal 15\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    install_sidecar(c.script, fs::perms::owner_all);
    ::testing::internal::CaptureStderr();
    launch_tts_sidecar(app_.sidecar, app_.folders());
    const auto pid = app_.sidecar.pid();
    // No longer the stored child (its line is written before that shows), and reaped rather than
    // left as a zombie until the program ends.
    const bool released = eventually([&] { return !app_.sidecar.pid(); });
    const bool reaped = pid && eventually([&] { return !process_exists(*pid); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(reaped);
    EXPECT_TRUE(released);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(app_.sidecar.kill_and_reap(), std::nullopt); // nothing left to kill
  }
}

// A desktop program killed outright runs no exit event: the sidecar must still end with it and
// free the port for the next launch.
TEST_F(TtsSidecarTest, SidecarEndsWithAKilledDesktopProgramAndFreesItsPort) {
  if (!tessra::test::loopback_port_free(7788))
    GTEST_SKIP() << "port 7788, fixed for the sidecar, is taken";
  install_sidecar(kListeningStandIn, fs::perms::owner_all);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t desktop = ::fork();
  ASSERT_GE(desktop, 0);
  if (desktop == 0) {
    launch_tts_sidecar(app_.sidecar, app_.folders());
    const pid_t sidecar = app_.sidecar.pid().value_or(0);
    (void)!::write(report[1], &sidecar, sizeof sidecar);
    for (;;)
      ::pause();
  }
  ::close(report[1]);
  pid_t sidecar = 0;
  ASSERT_EQ(::read(report[0], &sidecar, sizeof sidecar), static_cast<ssize_t>(sizeof sidecar));
  ::close(report[0]);
  ASSERT_GT(sidecar, 0);
  struct EndBoth {
    pid_t desktop, sidecar;
    ~EndBoth() {
      ::kill(sidecar, SIGKILL);
      ::kill(desktop, SIGKILL);
      ::waitpid(desktop, nullptr, 0);
    }
  } end_both{desktop, sidecar};

  const fs::path cache = *app_.data / "sorrely-models";
  EXPECT_TRUE(eventually([&] { return fs::exists(cache / "listening"); }));
  EXPECT_FALSE(tessra::test::loopback_port_free(7788));
  EXPECT_FALSE(fs::exists(cache / "lifeline-ended")) << "the lifeline ended while the program runs";

  ASSERT_EQ(::kill(desktop, SIGKILL), 0);
  ASSERT_EQ(::waitpid(desktop, nullptr, 0), desktop);
  EXPECT_TRUE(eventually([&] { return !process_runs(sidecar); })) << "the sidecar outlived it";
  EXPECT_TRUE(eventually([&] { return tessra::test::loopback_port_free(7788); }));
  EXPECT_TRUE(eventually([&] { return fs::exists(cache / "lifeline-ended"); }))
      << "the lifeline pipe, which ends the sidecar where no parent-death signal exists, stayed "
         "open";
}

} // namespace
} // namespace fernwick::speech_client
