/*
 * Runs the save, load and stat commands on real files under a temporary HOME and checks both their
 * answers and what they leave on disk. The fixture rebuilds the expected paths itself, so a test
 * can prepare or inspect files without going through the commands. Failures are provoked with
 * resource limits, signals and unusual file types; where a command might hang or is meant to be
 * killed, it runs in a forked child and the parent judges how that child ended. HOME, limits and
 * signal handlers belong to the whole process, so these tests cannot share it with others running
 * in parallel threads.
 */
#include "library_file/library_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace fernwick::library_file {
namespace {
namespace fs = std::filesystem;

// Repeats the folder that library_file.cpp keeps in its unnamed namespace; the two must change
// together.
const fs::path kCloudDrive = "Library/Mobile Documents/com~apple~CloudDocs";

void write_bytes(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// with the expected content.
std::string read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own empty HOME; the previous value comes back afterwards.
class LibraryFileTest : public ::testing::Test {
protected:
  fs::path cloud_drive() const { return home_ / kCloudDrive; }
  fs::path library_folder() const { return cloud_drive() / "Tessra Library"; }
  fs::path library_file() const { return library_folder() / "library.json"; }

  // Files in the library folder other than library.json (left-over temporary files).
  int stray_files() const {
    int n = 0;
    // The iterator throws when the folder is missing, so the folder must exist before this is
    // called. Folders and links count as well as plain files.
    for (const auto &entry : fs::directory_iterator(library_folder()))
      if (entry.path().filename() != "library.json")
        ++n;
    return n;
  }

  // The order of these three members matters: home_ is read from dir_ and home_env_ from home_, so
  // each must be constructed after the one it uses. Destruction runs the other way, so the HOME
  // override ends before the directory object does.
  tessra::test::TempDir dir_{"library-home"};
  const fs::path home_ = dir_.path();
  tessra::test::ScopedEnv home_env_{"HOME", home_.string()};
};

TEST_F(LibraryFileTest, FirstSaveOnAMacWithCloudDriveCreatesTheLibraryFolder) {
  // Only the cloud-drive folder is made, so the stat below has to find it through its second
  // check, the library folder being absent.
  fs::create_directories(cloud_drive());

  const auto before = tessra_icloud_stat();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before.value(), (Json{{"available", true},
                                  {"path", library_file().string()},
                                  {"last_modified_ms", nullptr},
                                  {"size_bytes", nullptr}}));
  EXPECT_TRUE(tessra_icloud_load().value().is_null());

  const std::string doc = R"({"items":[1,2,3]})";
  const auto saved = tessra_icloud_save(doc);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved.value(), doc.size());
  EXPECT_EQ(read_bytes(library_file()), doc);
  EXPECT_EQ(tessra_icloud_load().value(), doc);

  const auto after = tessra_icloud_stat().value();
  EXPECT_EQ(after["size_bytes"], doc.size());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // modified_ms falls back to a double only beyond 64 bits, so a present-day time must arrive as
  // an unsigned integer.
  ASSERT_TRUE(after["last_modified_ms"].is_number_unsigned());
  EXPECT_NEAR(static_cast<double>(after["last_modified_ms"].get<std::uint64_t>()),
              static_cast<double>(now_ms), 5000.0);
}

TEST_F(LibraryFileTest, SavedSizeIsTheUtf8ByteCountAndContentRoundTrips) {
  // The text with a NUL is built with an explicit length of 3; from the literal alone it would end
  // at the NUL and be just "a".
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"ascii", R"({"a":1})"},
      {"accents and emoji", "{\"t\":\"h\xC3\xA9llo \xF0\x9F\x8E\xA7\"}"}, // 11 characters, 16 bytes
      {"embedded NUL", std::string("a\0b", 3)},
  };
  // The cases share one HOME: the first save creates the file and each later one replaces it, so
  // the empty and the longer texts also test that nothing of the previous content remains.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = tessra_icloud_save(c.text);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved.value(), c.text.size());
    const auto loaded = tessra_icloud_load();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded.value().is_string()) << "an empty file loads as empty text, not null";
    EXPECT_EQ(loaded.value().get<std::string>(), c.text);
    EXPECT_EQ(stray_files(), 0);
  }
}

TEST_F(LibraryFileTest, WithoutCloudDriveStatIsUnavailableButSaveCreatesEverything) {
  EXPECT_EQ(tessra_icloud_stat().value()["available"], false);
  const auto saved = tessra_icloud_save("{}");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved.value(), 2);
  EXPECT_EQ(read_bytes(library_file()), "{}");
  // The save created the folders down to the library folder, so stat's first folder check now
  // succeeds.
  EXPECT_EQ(tessra_icloud_stat().value()["available"], true);
}

// Only the save treats a missing HOME as an error; load answers null, and stat still answers its
// full object so that callers find the same keys.
TEST_F(LibraryFileTest, WithoutHomeNothingIsTouched) {
  ::unsetenv("HOME");
  const auto saved = tessra_icloud_save("{}");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "iCloud sync is macOS-only.");
  const auto loaded = tessra_icloud_load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded.value().is_null());
  EXPECT_EQ(tessra_icloud_stat().value(), (Json{{"available", false},
                                                {"path", nullptr},
                                                {"last_modified_ms", nullptr},
                                                {"size_bytes", nullptr}}));
}

TEST_F(LibraryFileTest, NonUtf8FileFailsToLoadButStatStillReportsIt) {
  fs::create_directories(library_folder());
  write_bytes(library_file(), "{\"x\":\"\xFF\xFE\"}");
  const auto loaded = tessra_icloud_load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().rfind("read: ", 0), 0u) << loaded.error();
  const auto st = tessra_icloud_stat().value();
  // Eight ASCII characters plus 0xFF and 0xFE, two bytes that never occur in UTF-8. Stat does not
  // read the content, so it is unaffected.
  EXPECT_EQ(st["size_bytes"], 10);
  EXPECT_TRUE(st["last_modified_ms"].is_number_unsigned());
}

TEST_F(LibraryFileTest, UnreadableLibraryPathFailsToLoadWithTheSystemReason) {
  fs::create_directories(library_file()); // metadata readable, content not
  const auto loaded = tessra_icloud_load();
  ASSERT_FALSE(loaded.has_value());
  // The stat and the read-only open both succeed on a folder; it is read() that fails, and its
  // error text is passed on.
  EXPECT_EQ(loaded.error(), "read: Is a directory");
}

// A pipe or a device in place of the file is refused at once: a pipe without a writer used to
// hold the load forever, a link to an endless device to read until memory ran out.
TEST_F(LibraryFileTest, PipesAndDevicesAreRefusedWithoutWaitingOrReading) {
  fs::create_directories(library_folder());
  const std::vector<std::pair<const char *, std::function<void()>>> cases = {
      {"named pipe without a writer",
       [&] { ASSERT_EQ(::mkfifo(library_file().c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", library_file()); }},
      {"link to /dev/null", [&] { fs::create_symlink("/dev/null", library_file()); }},
  };
  for (const auto &[name, make] : cases) {
    SCOPED_TRACE(name);
    // Removes a link itself, not the device it points to. In the first round there is nothing to
    // remove, which is not an error.
    fs::remove(library_file());
    make();
    // In a child with a time and memory bound, so that a load that waits or reads forever
    // fails the test instead of hanging or exhausting the machine.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);
      // Caps the address space at 1 GiB, so endless reading fails in the child; the alarm above
      // ends a child that waits for more than 10 seconds.
      const rlimit memory{1u << 30, 1u << 30};
      ::setrlimit(RLIMIT_AS, &memory);
      const auto loaded = tessra_icloud_load();
      // _Exit skips destructors and exit handlers, so the child neither runs the fixture's
      // clean-up on the parent's folder nor goes on with the remaining tests.
      std::_Exit(!loaded.has_value() && loaded.error() == "read: not a regular file" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
  }
}

TEST_F(LibraryFileTest, SymlinkedLibraryFolderAndFileAreFollowedAndKept) {
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(cloud_drive());
  fs::create_directory_symlink(elsewhere, library_folder());

  EXPECT_EQ(tessra_icloud_stat().value()["available"], true);
  ASSERT_TRUE(tessra_icloud_save("first").has_value());
  EXPECT_EQ(read_bytes(elsewhere / "library.json"), "first");

  // A linked file: the link stays, its target gets the new content.
  fs::rename(elsewhere / "library.json", elsewhere / "real.json");
  // The link text is relative, so resolve_links joins it to the link's own folder, giving "Tessra
  // Library/real.json", which the folder link leads to elsewhere/real.json. The temporary file is
  // therefore made and renamed there, and the link is not touched.
  fs::create_symlink("real.json", elsewhere / "library.json");
  const auto saved = tessra_icloud_save("second!");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved.value(), 7);
  EXPECT_TRUE(fs::is_symlink(elsewhere / "library.json"));
  EXPECT_EQ(read_bytes(elsewhere / "real.json"), "second!");
  EXPECT_EQ(tessra_icloud_load().value(), "second!");
  EXPECT_EQ(tessra_icloud_stat().value()["size_bytes"], 7);
}

TEST_F(LibraryFileTest, FolderThatCannotBeCreatedIsACreateDirError) {
  // The first component below HOME is a plain file, so creating the folders fails before any
  // temporary file is written.
  write_bytes(home_ / "Library", "a file where a folder belongs");
  const auto saved = tessra_icloud_save("{}");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().rfind("create dir: ", 0), 0u) << saved.error();
}

TEST_F(LibraryFileTest, WriteFailingMidwayKeepsTheOldContent) {
  ASSERT_TRUE(tessra_icloud_save("precious library").has_value());

  // A file-size limit makes the write fail part-way, as a full disk would.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process; once ignored, write()
  // returns an error instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered, because an unprivileged process cannot raise a hard limit
  // again.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first write() stores 8 of the 34 bytes and reports a short count; write_all tries the
  // rest, and that call fails.
  const auto saved = tessra_icloud_save("a much longer replacement document");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // The limit and the handler are restored before these assertions, since a failing ASSERT returns
  // at once and would leave them in force for later tests.
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "write: File too large");
  EXPECT_EQ(read_bytes(library_file()), "precious library");
  EXPECT_EQ(stray_files(), 0);
}

TEST_F(LibraryFileTest, NextSaveRemovesTemporaryFilesOfKilledSavesButNoOtherFiles) {
  ASSERT_TRUE(tessra_icloud_save("old").has_value());

  // A save killed midway: the file-size limit's signal ends the saving process mid-write.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // The hard limit can drop too, as this process is not meant to live on. Should the signal not
    // come, the _exit(0) below makes the parent's WIFSIGNALED check fail.
    const rlimit small{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)tessra_icloud_save("a save that never finishes");
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still exist and kill(pid, 0)
  // would succeed, so the next save would take the writer for a live one.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  ASSERT_EQ(stray_files(), 1) << "the killed save left its temporary file";

  // Names that are not ours, or whose writer still runs (this process), stay.
  const std::string alive = std::to_string(::getpid());
  const std::string dead = std::to_string(killed);
  // Only the first name is recognised by temporary_writer, and it stays because its process id is
  // our own; for the others the function returns 0.
  const std::vector<std::string> kept = {
      ".library.json.tmp-" + alive +
          "-0123456789ab",                           // a save in progress elsewhere in this process
      ".library.json.tmp-" + dead + "-0123456789a",  // one hex digit short
      ".library.json.tmp-" + dead + "-0123456789AB", // upper case: not our spelling
      ".library.json.tmp-" + dead + "-0123456789ab~", // an editor's backup of such a file
      ".library.json.tmp-0" + dead + "-0123456789ab", // leading zero
      "library.json.tmp-" + dead + "-0123456789ab",   // another program's name
      ".other.json.tmp-" + dead + "-0123456789ab",    // another file's temporary
      ".library.json.tmp-x",
  };
  for (const auto &name : kept)
    write_bytes(library_folder() / name, "someone else's");
  // The name is well formed and its writer has ended, so only the file type protects this folder
  // and the link below.
  const fs::path dead_dir = library_folder() / (".library.json.tmp-" + dead + "-aaaaaaaaaaaa");
  fs::create_directory(dead_dir);
  const fs::path dead_link = library_folder() / (".library.json.tmp-" + dead + "-bbbbbbbbbbbb");
  // The link points to a regular file on purpose: a check with stat() instead of lstat() would
  // follow it and let the link be deleted.
  fs::create_symlink(library_file(), dead_link);
  // Passes each test for removal: the name, a plain file, this user's, and a writer that has
  // ended.
  const fs::path stale = library_folder() / (".library.json.tmp-" + dead + "-cccccccccccc");
  write_bytes(stale, "left by the killed save too");

  ASSERT_TRUE(tessra_icloud_save("new").has_value());
  EXPECT_EQ(read_bytes(library_file()), "new");
  EXPECT_FALSE(fs::exists(stale));
  for (const auto &name : kept)
    EXPECT_TRUE(fs::exists(library_folder() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dead_dir));
  EXPECT_TRUE(fs::is_symlink(dead_link));
  // The killed save's suffix was random, so its file is checked by count: 8 kept names plus the
  // folder and the link make 10, and one more would mean it survived.
  EXPECT_EQ(stray_files(), static_cast<int>(kept.size()) + 2) << "the killed save's file is gone";
}

TEST_F(LibraryFileTest, ReplacingKeepsPermissionsAndFailedRenameLeavesNoTemporaryFile) {
  ASSERT_TRUE(tessra_icloud_save("first").has_value());
  ::chmod(library_file().c_str(), 0640);
  ASSERT_TRUE(tessra_icloud_save("replaced").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(library_file().c_str(), &st), 0);
  // Without copying the old mode, the new file would get 0666 less the creation mask, for example
  // 0644 with a mask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the user's permission bits survive a save";

  // A folder in the file's place: the rename fails, the temporary file must go.
  fs::remove(library_file());
  fs::create_directories(library_file() / "child");
  const auto saved = tessra_icloud_save("lost?");
  ASSERT_FALSE(saved.has_value());
  // Writing and flushing the temporary file succeed here; the error comes from renaming a file
  // over a folder.
  EXPECT_EQ(saved.error(), "write: Is a directory");
  EXPECT_EQ(stray_files(), 0);
  EXPECT_TRUE(fs::is_directory(library_file() / "child"));
}

TEST_F(LibraryFileTest, ModificationTimeIsWholeMillisecondsAndNullBefore1970) {
  fs::create_directories(library_folder());
  write_bytes(library_file(), "{}");
  // The first case gives 1234567890 * 1000 + 987654321 / 1000000 = 1234567890987. Nanoseconds
  // count forward from the second even before 1970, so {-1, 999999999} is one nanosecond before
  // the epoch and is recognised by its negative seconds alone.
  const struct {
    const char *name;
    timespec mtime;
    Json expected;
  } cases[] = {
      {"nanoseconds round down", {1234567890, 987654321}, 1234567890987ull},
      {"the epoch itself", {0, 999999}, 0},
      {"before 1970", {-5, 0}, nullptr},
      {"last nanosecond before 1970", {-1, 999999999}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // utimensat takes the access time first and the modification time second; both are set alike.
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, library_file().c_str(), times, 0), 0);
    const auto st = tessra_icloud_stat().value();
    EXPECT_EQ(st["last_modified_ms"], c.expected);
    EXPECT_EQ(st["size_bytes"], 2);
  }
}

TEST_F(LibraryFileTest, PathWithNonUtf8BytesIsReportedWithReplacementCharacters) {
  ::setenv("HOME", (home_.string() + "/caf\xE9").c_str(), 1);
  const auto st = tessra_icloud_stat().value();
  // 0xE9 would start a three-byte sequence, but a slash follows, so that single byte becomes one
  // U+FFFD, stored as EF BF BD.
  EXPECT_EQ(st["path"], home_.string() + "/caf\xEF\xBF\xBD/" + kCloudDrive.string() +
                            "/Tessra Library/library.json");
  // The folder checks use the raw bytes of HOME, not the converted text, and no folder of that
  // name was made.
  EXPECT_EQ(st["available"], false);
}

} // namespace
} // namespace fernwick::library_file
