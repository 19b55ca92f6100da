// The desktop opener runs its program with the target as the only argument, never through a
// shell, and reports how the program ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "platform/process/xdg_opener.h"
#include "test_support.h"

namespace fernwick::test {
namespace {

// What an opener call reports: its error text, or nothing.
std::optional<std::string> error_of(const Result<void> &result) {
  if (result)
    return std::nullopt;
  return result.error();
}

class OpenerTest : public ::testing::Test {
protected:
  // A stand-in opener that writes its argument count and each argument on a line.
  std::filesystem::path recorder(const std::string &extra = "") {
    // The first redirect truncates args, so each run starts a fresh record. The extra commands
    // come last, so the arguments are already written when those block.
    const auto path = dir_.path() / "opener";
    write_script(path, "out=\"" + (dir_.path() / "args").string() +
                           "\"\necho $# > \"$out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                           "\"$out\"; done\n" +
                           extra);
    return path;
  }
  std::string recorded() const { return read_file(dir_.path() / "args"); }

  TempDir dir_;
};

TEST_F(OpenerTest, PassesTheTargetAsOneArgumentWithoutAShell) {
  platform::XdgOpener opener(recorder().string());
  // A shell would split this at the space, run touch after the semicolon and expand $(id). The
  // recorded count of 1 and the absent pwned file show that none of that happened.
  const std::string target =
      "https://example.com/?q=a b;touch " + (dir_.path() / "pwned").string() + "&x=$(id)";
  EXPECT_EQ(error_of(opener.open_and_wait(target)), std::nullopt);
  EXPECT_EQ(recorded(), "1\n" + target + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
}

TEST_F(OpenerTest, RefusesATargetWithANulCharacterInsteadOfCuttingIt) {
  platform::XdgOpener opener(recorder().string());
  // The length is given because a plain literal would end at the NUL: 18 characters before it, the
  // NUL itself and 6 after it make 25. A program argument also ends at its first NUL, so passing
  // this on would open just the first 18.
  const std::string target("https://a.example/\0--rest", 25);
  EXPECT_EQ(error_of(opener.open_and_wait(target)), "Cannot open a url that holds a NUL character");
  EXPECT_EQ(error_of(opener.open_detached(target)), "Cannot open a url that holds a NUL character");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "args")) << "the opener ran: " << recorded();
}

// The opener and the browser it starts get none of the desktop program's descriptors, blocked
// signals or ignored signals, whether it is waited for or not.
TEST_F(OpenerTest, TheOpenerInheritsNoDescriptorAndNoSignalState) {
  const int marker = ::open("/dev/zero", O_RDONLY); // not close-on-exec, as libraries leave some
  ASSERT_GE(marker, 3);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked signal and an ignored one both survive fork and exec, so the opener would start with
  // them unless they are reset.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  const auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);
  // Undoes the changes even when an ASSERT leaves the test early, so later tests in this process
  // start from the old state.
  struct Restore {
    int fd;
    sigset_t mask;
    void (*usr2)(int);
    ~Restore() {
      ::close(fd);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      ::signal(SIGUSR2, usr2);
    }
  } restore{marker, old_mask, old_usr2};

  // The script fills state.part and then renames it, so once state exists it holds all three
  // lines.
  const auto out = dir_.path() / "state";
  const auto opener_path = dir_.path() / "opener";
  // Shell built-ins only: the shell blocks every signal while it forks a command.
  write_script(
      opener_path,
      "{ [ -e /proc/$$/fd/" + std::to_string(marker) +
          " ] && echo inherited || echo closed\n"
          "  while read -r key value; do case \"$key\" in SigBlk:|SigIgn:) echo \"$value\";; esac;"
          " done < /proc/$$/status\n} > \"" +
          out.string() +
          ".part\"\n"
          "mv \"" +
          out.string() + ".part\" \"" + out.string() + "\"\n");
  platform::XdgOpener opener(opener_path.string());
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waited for" : "detached");
    // Keeps the second pass from reading the first pass's answer.
    std::filesystem::remove(out);
    EXPECT_EQ(error_of(wait ? opener.open_and_wait("https://example.com/")
                            : opener.open_detached("https://example.com/")),
              std::nullopt);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    std::istringstream lines(read_file(out));
    std::string fd_state, blocked, ignored;
    // The descriptor check prints first, then the masks in the order /proc lists them, SigBlk
    // before SigIgn.
    lines >> fd_state >> blocked >> ignored;
    EXPECT_EQ(fd_state, "closed");
    // The masks are hexadecimal with signal n at bit n - 1: where SIGUSR1 is 10, this looks at
    // 0x200. Other bits are not checked.
    EXPECT_EQ(std::stoull(blocked, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u)
        << "SigBlk " << blocked;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGUSR2 - 1)), 0u)
        << "SigIgn " << ignored;
  }
}

TEST_F(OpenerTest, ReportsWhyTheOpenerFailed) {
  const auto failing = dir_.path() / "failing";
  write_script(failing, "exit 4\n");
  const auto killed = dir_.path() / "killed";
  write_script(killed, "kill -9 $$\n");
  const auto not_executable = dir_.path() / "plain";
  write_file(not_executable, "#!/bin/sh\n");

  // The first two programs start and end badly, so the text tells how they ended; the last two
  // cannot start, so it carries the system's reason.
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {failing.string(), failing.string() + " exited with status 4"},
      {killed.string(), killed.string() + " was killed by signal 9"},
      {(dir_.path() / "missing").string(),
       "failed to run " + (dir_.path() / "missing").string() + ": No such file or directory"},
      {not_executable.string(), "failed to run " + not_executable.string() + ": Permission denied"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    platform::XdgOpener opener(c.program);
    EXPECT_EQ(error_of(opener.open_and_wait("https://example.com/")), c.error);
  }
}

TEST_F(OpenerTest, DetachedOpeningDoesNotWaitForTheOpener) {
  // Opening a FIFO for reading blocks until a writer opens it, so the script stays alive after
  // recording its arguments until the test writes.
  const auto fifo = dir_.path() / "gate";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The opener blocks until the test opens the gate.
  platform::XdgOpener opener(recorder("read line < \"" + fifo.string() + "\"\n").string());
  // Runs on its own thread, so a call that does wait shows up as a timeout below.
  auto call =
      std::async(std::launch::async, [&] { return opener.open_detached("mailto:a@example.com"); });
  const bool returned = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  write_file(fifo, "go\n"); // releases the opener either way
  // Checked after the gate opens: leaving earlier would destroy the future from std::async, whose
  // destructor waits for the call to end.
  ASSERT_TRUE(returned) << "open_detached waited for the opener";
  EXPECT_EQ(error_of(call.get()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return recorded() == "1\nmailto:a@example.com\n"; }));

  // Even without waiting, a program that cannot be started has to be reported to the caller.
  platform::XdgOpener missing((dir_.path() / "missing").string());
  EXPECT_EQ(error_of(missing.open_detached("https://example.com/")),
            "failed to run " + (dir_.path() / "missing").string() + ": No such file or directory");
}

} // namespace
} // namespace fernwick::test
