// The desktop opener runs its program with the target as the only argument, never through a
// shell, and reports how the program ended.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "platform/process/xdg_opener.h"
#include "test_support.h"

namespace fernwick::test {
namespace {

class OpenerTest : public ::testing::Test {
 protected:
  // A stand-in opener that writes its argument count and each argument on a line.
  std::filesystem::path recorder(const std::string& extra = "") {
    const auto path = dir_.path() / "opener";
    write_script(path, "out=\"" + (dir_.path() / "args").string() +
                           "\"\necho $# > \"$out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n" +
                           extra);
    return path;
  }
  std::string recorded() const { return read_file(dir_.path() / "args"); }

  TempDir dir_;
};

TEST_F(OpenerTest, PassesTheTargetAsOneArgumentWithoutAShell) {
  platform::XdgOpener opener(recorder().string());
  const std::string target = "https://example.com/?q=a b;touch " + (dir_.path() / "pwned").string() + "&x=$(id)";
  EXPECT_EQ(opener.open_and_wait(target), std::nullopt);
  EXPECT_EQ(recorded(), "1\n" + target + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
}

TEST_F(OpenerTest, ReportsWhyTheOpenerFailed) {
  const auto failing = dir_.path() / "failing";
  write_script(failing, "exit 4\n");
  const auto killed = dir_.path() / "killed";
  write_script(killed, "kill -9 $$\n");
  const auto not_executable = dir_.path() / "plain";
  write_file(not_executable, "#!/bin/sh\n");

  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {failing.string(), failing.string() + " exited with status 4"},
      {killed.string(), killed.string() + " was killed by signal 9"},
      {(dir_.path() / "missing").string(), "failed to run " + (dir_.path() / "missing").string() + ": No such file or directory"},
      {not_executable.string(), "failed to run " + not_executable.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    platform::XdgOpener opener(c.program);
    EXPECT_EQ(opener.open_and_wait("https://example.com/"), c.error);
  }
}

TEST_F(OpenerTest, DetachedOpeningDoesNotWaitForTheOpener) {
  const auto fifo = dir_.path() / "gate";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The opener blocks until the test opens the gate.
  platform::XdgOpener opener(recorder("read line < \"" + fifo.string() + "\"\n").string());
  auto call = std::async(std::launch::async, [&] { return opener.open_detached("mailto:a@example.com"); });
  const bool returned = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  write_file(fifo, "go\n");  // releases the opener either way
  ASSERT_TRUE(returned) << "open_detached waited for the opener";
  EXPECT_EQ(call.get(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return recorded() == "1\nmailto:a@example.com\n"; }));

  platform::XdgOpener missing((dir_.path() / "missing").string());
  EXPECT_EQ(missing.open_detached("https://example.com/"),
            "failed to run " + (dir_.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace fernwick::test
