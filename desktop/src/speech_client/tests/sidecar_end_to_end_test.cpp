// The real speech sidecar, launched the way the desktop program launches it, on the small test
// model: spoken to through tts_local on its fixed address, then killed.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/port_owner.h"
#include "platform/process/process.h"
#include "sidecar_setup.h"
#include "speech_client/tts_local.h"
#include "speech_client/tts_sidecar.h"
#include "tessra/base64.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/temp_dir.h"

extern char **environ;

namespace fernwick::speech_client {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessra::test::loopback_port_free;

// Whatever happens in the test, no sidecar and no temporary folder outlive it.
class SidecarEndToEnd : public ::testing::Test {
protected:
  void TearDown() override {
    kill_tts_sidecar(app_.sidecar);
    for (const pid_t pid : strays_)
      ::kill(pid, SIGKILL);
    // The folder goes with the fixture.
  }

  // A bundle whose sidecar is the real server, and the small model where the launch points it.
  // Empty when something it needs is missing (the reason in `skip_`).
  bool bundle_real_sidecar() {
    const fs::path server = TESSRA_TTS_SERVER_PATH;
    const fs::path model = fs::path(TESSRA_TESTDATA_DIR) / "sorrely-small";
    if (server.empty() || !fs::exists(server))
      return skip("tessra-tts-server is not built");
    if (!fs::exists(model / "onnx"))
      return skip("no small test model in " + model.string());
    if (!loopback_port_free(7788))
      return skip("port 7788, fixed for the sidecar, is taken");

    root_ = dir_.emplace("sidecar-e2e").path();
    app_.resources = root_ / "bundle";
    app_.data = root_ / "data";
    sidecar_exe_ = *app_.resources / "resources/tessra-tts-server/tessra-tts-server";
    fs::create_directories(sidecar_exe_.parent_path());
    fs::create_symlink(server, sidecar_exe_);
    // The launch points the sidecar at "{data}/sorrely-models": put the small model there.
    fs::create_directories(*app_.data / "sorrely-models");
    fs::copy(model, *app_.data / "sorrely-models", fs::copy_options::recursive);
    return true;
  }
  bool skip(std::string reason) {
    skip_ = std::move(reason);
    return false;
  }

  // Starts `argv` on the sidecar's cache folder, either as our own child or through a shell that
  // ends at once, leaving it orphaned as a killed desktop program leaves its sidecar. Returns its
  // pid once it listens on the sidecar's port.
  pid_t start_holder(std::vector<std::string> argv, bool orphaned) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    env.push_back("SORRELY_CACHE_DIR=" + (*app_.data / "sorrely-models").string());
    const fs::path pid_file = root_ / "holder.pid";
    if (orphaned)
      argv.insert(argv.begin(), {"/bin/sh", "-c", "\"$@\" & echo $! > \"$0\"", pid_file.string()});
    auto spawned =
        platform::spawn_process({.argv = argv, .environment = env, .discard_output = true});
    if (!spawned)
      return 0;
    pid_t pid = *spawned;
    if (orphaned) {
      (void)platform::wait_process(pid);
      std::ifstream(pid_file) >> pid;
    }
    strays_.push_back(pid);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (loopback_port_free(7788) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return loopback_port_free(7788) ? 0 : pid;
  }

  std::optional<tessra::test::TempDir> dir_;
  fs::path root_;
  fs::path sidecar_exe_;
  std::string skip_;
  std::vector<pid_t> strays_;
  test::SidecarSetup app_;
};

// Running, as opposed to gone or ended and waiting for its new parent to reap it.
bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

TEST_F(SidecarEndToEnd, LaunchedSidecarSpeaksAndLeavesNoProcessAfterKill) {
  if (!bundle_real_sidecar())
    GTEST_SKIP() << skip_;

  launch_tts_sidecar(app_.sidecar, app_.folders());
  const auto pid = app_.sidecar.pid();
  ASSERT_TRUE(pid);

  // The desktop program never waits for the sidecar; the page simply retries.
  Result<std::string> result = Unexpected("not tried");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    result = speech_client::tts_local("Hello", "M1", "en", 1.0f);
    if (result.has_value() || result.error().find("status code") != std::string::npos)
      break;
    ASSERT_EQ(::kill(*pid, 0), 0) << "the sidecar ended early: " << result.error();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto wav = tessra::base64_decode(result.value());
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_GT(wav->size(), 44u);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 12), "WAVE");

  // A value outside the sidecar's bounds comes back as its status only.
  const auto refused = speech_client::tts_local("Hello", "M1", "en", 2.5f);
  EXPECT_EQ(refused.error(), "sorrely request: http://127.0.0.1:7788/v1/tts: status code 422");

  kill_tts_sidecar(app_.sidecar);
  EXPECT_FALSE(app_.sidecar.pid());
  EXPECT_TRUE(::kill(*pid, 0) != 0 && errno == ESRCH) << "a sidecar process is left";
}

// A sidecar orphaned by an earlier desktop program that was killed (here: by a shell that
// ended) still holds the port: the next launch ends it and its own sidecar takes the port.
TEST_F(SidecarEndToEnd, OrphanedSidecarHoldingThePortIsEndedAtTheNextLaunch) {
  if (!bundle_real_sidecar())
    GTEST_SKIP() << skip_;
  const pid_t orphan = start_holder({sidecar_exe_.string()}, true);
  ASSERT_GT(orphan, 0) << "the earlier sidecar never listened";
  EXPECT_EQ(platform::port_listeners(7788), std::vector<pid_t>{orphan});

  ::testing::internal::CaptureStderr();
  launch_tts_sidecar(app_.sidecar, app_.folders());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto pid = app_.sidecar.pid();
  ASSERT_TRUE(pid) << err;
  EXPECT_EQ(err, "[tts] ended an earlier sidecar left running (pid " + std::to_string(orphan) +
                     ") that held port 7788\n[tts] sidecar spawned (pid " + std::to_string(*pid) +
                     ")\n");
  EXPECT_FALSE(process_runs(orphan));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (platform::port_listeners(7788) != std::vector<pid_t>{*pid} &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(platform::port_listeners(7788), std::vector<pid_t>{*pid})
      << "our sidecar serves the port";
}

// A holder that is not an orphan of ours keeps the port: the sidecar of another desktop program
// that still runs (here the test program itself stands for it), or another program.
TEST_F(SidecarEndToEnd, PortHeldByAnotherRunningDesktopsSidecarOrAnotherProgramIsLeftAlone) {
  if (!bundle_real_sidecar())
    GTEST_SKIP() << skip_;
  const std::string listen =
      "import socket, time\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, "
      "socket.SO_REUSEADDR, 1)\ns.bind(('127.0.0.1', 7788))\ns.listen()\n"
      "time.sleep(60)\n";
  const struct {
    const char *name;
    std::vector<std::string> argv;
    bool orphaned;
    std::string says;
  } cases[] = {
      {"another desktop program's sidecar",
       {sidecar_exe_.string()},
       false,
       "is served by the sidecar of another running fernwick-desktop (pid {})"},
      {"another program",
       {"/usr/bin/python3", "-c", listen},
       true,
       "is held by another program (pid {}, python3)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t holder = start_holder(c.argv, c.orphaned);
    ASSERT_GT(holder, 0) << "the holder never listened";

    ::testing::internal::CaptureStderr();
    launch_tts_sidecar(app_.sidecar, app_.folders());
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string says = c.says;
    says.replace(says.find("{}"), 2, std::to_string(holder));
    EXPECT_EQ(err, "[tts] port 7788 " + says + " — no sidecar started\n");
    EXPECT_FALSE(app_.sidecar.pid());
    EXPECT_TRUE(process_runs(holder)) << "a holder that is not ours was ended";

    ::kill(holder, SIGKILL);
    if (!c.orphaned)
      (void)platform::wait_process(holder);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!loopback_port_free(7788) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }
}

} // namespace
} // namespace fernwick::speech_client
