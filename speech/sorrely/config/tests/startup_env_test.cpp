// Settings read once at start. Each test runs its body in a fresh copy of this program started
// with SORRELY_MODEL_REPO, SORRELY_MODEL_REVISION and the thread counts set.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "tessra/testing/child_test_report.h"
#include "tessra/testing/fake_hub.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

extern "C" char **environ;

constexpr const char *kChildMarker = "SORRELY_STARTUP_ENV_CHILD";
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

class StartupEnv : public ::testing::Test {
protected:
  // In the test process: runs this test in a child started with the variables, expects it to
  // have run this very test and passed, and returns false. In that child: returns true, and the
  // test body runs.
  static bool in_child_with_variables() {
    if (std::getenv(kChildMarker) != nullptr)
      return true;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> env_strings = {
        std::string(kChildMarker) + "=1", "SORRELY_MODEL_REPO=Someone/custom-model",
        "SORRELY_MODEL_REVISION=" + kRevision, "SORRELY_INTRA_OP_THREADS= 4 ",
        "SORRELY_INTER_OP_THREADS=abc"};
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("SORRELY_", 0) != 0 && entry.rfind("GTEST_", 0) != 0) {
        env_strings.push_back(entry);
      }
    }
    std::vector<char *> envp;
    for (auto &s : env_strings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    tessra::test::TempDir out;
    const auto report = out.path() / "child.json";
    std::string exe = "/proc/self/exe";
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string output = "--gtest_output=json:" + report.string();
    char *argv[] = {exe.data(), filter.data(), output.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed";
    EXPECT_EQ(tessra::test::child_report_problem(report, info->test_suite_name(), info->name()),
              std::nullopt);
    return false;
  }
};

TEST_F(StartupEnv, RevisionOverrideAppliesToEveryModel) {
  if (!in_child_with_variables())
    return;
  for (const auto &model : AVAILABLE_MODELS)
    EXPECT_EQ(get_model_revision(model), kRevision);
}

TEST_F(StartupEnv, ThreadCountsAreParsedOnce) {
  if (!in_child_with_variables())
    return;
  EXPECT_EQ(DEFAULT_INTRA_OP_NUM_THREADS, std::optional<int>(4)); // " 4 "
  EXPECT_EQ(DEFAULT_INTER_OP_NUM_THREADS, std::nullopt);          // "abc"
  ::setenv("SORRELY_INTRA_OP_THREADS", "9", 1);
  EXPECT_EQ(DEFAULT_INTRA_OP_NUM_THREADS, std::optional<int>(4));
}

TEST_F(StartupEnv, AThreadCountThatIsNoCountIsLoggedOnceWhenTheEngineStarts) {
  if (!in_child_with_variables())
    return;
  // Read before main, when nothing is logged yet: the warning waits for the engine's start.
  test_support::LogCapture logs;
  log_thread_count_warnings();
  log_thread_count_warnings();
  const std::string line =
      "warning: Invalid value for SORRELY_INTER_OP_THREADS: 'abc'. Using default: None\n";
  EXPECT_EQ(logs.text(), line);
}

TEST_F(StartupEnv, DownloadsUseTheRepositoryAndRevisionFromTheEnvironment) {
  if (!in_child_with_variables())
    return;
  tessra::test::FakeHub hub;
  hub.add_repo("Someone/custom-model", kRevision, {{"onnx/vocoder.onnx", "a"}});
  hub.add_repo("Quillmere/sorrely-2", kRevision, {{"onnx/vocoder.onnx", "b"}});
  hub::HubOptions options;
  options.endpoint = hub.endpoint();
  tessra::test::TempDir tmp;
  EXPECT_EQ(DEFAULT_MODEL_REPO, "Someone/custom-model");
  download_model(tmp.path() / "default", std::nullopt, options);
  download_model(tmp.path() / "two", "sorrely-2", options);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "default/onnx/vocoder.onnx"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "two/onnx/vocoder.onnx"));
}

} // namespace
} // namespace sorrely
