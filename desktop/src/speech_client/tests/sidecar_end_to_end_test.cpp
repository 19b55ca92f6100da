// The real speech sidecar, launched the way the desktop program launches it, on the small test
// model: spoken to through tts_local on its fixed address, then killed.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_app.h"
#include "loopback_port.h"
#include "speech_client/tts_local.h"
#include "speech_client/tts_sidecar.h"
#include "tessra/base64.h"

namespace fernwick {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::port_is_free;

// Whatever happens in the test, no sidecar and no temporary folder outlive it.
class SidecarEndToEnd : public ::testing::Test {
protected:
  void TearDown() override {
    kill_tts_sidecar(app_);
    std::error_code ec;
    if (!root_.empty())
      fs::remove_all(root_, ec);
  }

  fs::path root_;
  testing::FakeApp app_;
};

TEST_F(SidecarEndToEnd, LaunchedSidecarSpeaksAndLeavesNoProcessAfterKill) {
  const fs::path server = TESSRA_TTS_SERVER_PATH;
  const fs::path model = fs::path(TESSRA_TESTDATA_DIR) / "sorrely-small";
  if (server.empty() || !fs::exists(server))
    GTEST_SKIP() << "tessra-tts-server is not built";
  if (!fs::exists(model / "onnx"))
    GTEST_SKIP() << "no small test model in " << model;
  if (!port_is_free(7788))
    GTEST_SKIP() << "port 7788, fixed for the sidecar, is taken";

  std::string tmpl = (fs::temp_directory_path() / "sidecar-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  app_.resources = root_ / "bundle";
  app_.data = root_ / "data";
  fs::create_directories(*app_.resources / "resources/tessra-tts-server");
  fs::create_symlink(server, *app_.resources / "resources/tessra-tts-server/tessra-tts-server");
  // The launch points the sidecar at "{data}/sorrely-models": put the small model there.
  fs::create_directories(*app_.data / "sorrely-models");
  fs::copy(model, *app_.data / "sorrely-models", fs::copy_options::recursive);

  launch_tts_sidecar(app_);
  const auto pid = app_.sidecar.pid();
  ASSERT_TRUE(pid);

  // The desktop program never waits for the sidecar; the page simply retries.
  CommandResult result = CommandResult::error("not tried");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    result = speech_client::tts_local("Hello", "M1", "en", 1.0f);
    if (result.is_ok() || result.error_text().find("status code") != std::string::npos)
      break;
    ASSERT_EQ(::kill(*pid, 0), 0) << "the sidecar ended early: " << result.error_text();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(result.is_ok()) << result.error_text();
  const auto wav = tessra::base64_decode(result.value().get<std::string>());
  ASSERT_TRUE(wav.ok()) << wav.error;
  ASSERT_GT(wav.bytes.size(), 44u);
  EXPECT_EQ(std::string(wav.bytes.begin(), wav.bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(wav.bytes.begin() + 8, wav.bytes.begin() + 12), "WAVE");

  // A value outside the sidecar's bounds comes back as its status only.
  const auto refused = speech_client::tts_local("Hello", "M1", "en", 2.5f);
  EXPECT_EQ(refused.error_text(), "sorrely request: http://127.0.0.1:7788/v1/tts: status code 422");

  kill_tts_sidecar(app_);
  EXPECT_FALSE(app_.sidecar.pid());
  EXPECT_TRUE(::kill(*pid, 0) != 0 && errno == ESRCH) << "a sidecar process is left";
}

} // namespace
} // namespace fernwick
