// save_audio, read back with libsndfile.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/tts.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using tessra::test::TempDir;
// Checks save_audio by decoding its files with libsndfile, and checks permission errors from a
// separate process. Ordinary tests write into a TempDir and compare what read_back returns with
// the tone that went in. The permission test cannot run as root, because root ignores the mode
// bits, so error_as_nobody forks, switches to this id for both user and group, and sends the error
// text back to the test through a pipe.
constexpr uid_t kNobody = 65534; // the user "nobody" and the group "nogroup"

FloatTensor tone(std::int64_t n, float amplitude = 0.5f) {
  FloatTensor wav({1, n});
  for (std::int64_t i = 0; i < n; ++i)
    wav.data[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return wav;
}

struct ReadBack {
  SF_INFO info{};
  std::vector<float> samples;
};

ReadBack read_back(const fs::path &path) {
  ReadBack r;
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &r.info);
  if (!f)
    return r;
  // libsndfile counts frames, and a frame holds one value per channel, so the buffer needs frames
  // times channels floats.
  r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
  sf_readf_float(f, r.samples.data(), r.info.frames);
  sf_close(f);
  return r;
}

TEST(SaveAudio, FormatFollowsTheExtension) {
  struct Case {
    const char *file;
    int format;
    // 16-bit formats may differ by one quantization step, about 0.00003. Vorbis is lossy, so its
    // row allows 0.05.
    float tolerance;
  };
  const Case cases[] = {
      {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0f / 32767},
      {"b.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0f / 32767},
      {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0f / 32767},
      {"d.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.05f},
      {"e.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1.0f / 32767},
  };
  TempDir dir;
  const FloatTensor wav = tone(22050);
  for (const auto &c : cases) {
    const fs::path path = dir.path() / c.file;
    save_audio(wav, 22050, path);
    const ReadBack r = read_back(path);
    EXPECT_EQ(r.info.format, c.format) << c.file;
    EXPECT_EQ(r.info.channels, 1) << c.file;
    EXPECT_EQ(r.info.samplerate, 22050) << c.file;
    ASSERT_EQ(r.info.frames, 22050) << c.file;
    float worst = 0;
    for (std::size_t i = 0; i < r.samples.size(); ++i)
      worst = std::max(worst, std::abs(r.samples[i] - wav.data[i]));
    EXPECT_LE(worst, c.tolerance) << c.file;
  }
}

TEST(SaveAudio, DropsUnitDimensionsAndCreatesFolders) {
  TempDir dir;
  FloatTensor wav = tone(1000);
  wav.shape = {1, 1, 1000};
  const fs::path path = dir.path() / "new" / "deeper" / "out.wav";
  save_audio(wav, 44100, path);
  EXPECT_EQ(read_back(path).info.frames, 1000);

  wav.shape = {1000};
  save_audio(wav, 44100, dir.path() / "flat.wav");
  EXPECT_EQ(read_back(dir.path() / "flat.wav").info.frames, 1000);
}

// Over eight minutes at 16 kHz: a single encoder write of this length needs a 32 MB stack frame
// in the Vorbis encoder.
TEST(SaveAudio, LongRecordingsAreSavedWholeInEveryFormat) {
  TempDir dir;
  // 8,000,000 samples at 16000 Hz are 500 seconds, or 8 minutes 20 seconds. Only the frame count
  // is compared, which is enough to reveal a truncated file.
  const std::int64_t n = 8'000'000;
  const FloatTensor wav = tone(n);
  for (const char *name : {"long.ogg", "long.flac", "long.wav"}) {
    save_audio(wav, 16000, dir.path() / name);
    EXPECT_EQ(read_back(dir.path() / name).info.frames, n) << name;
  }
}

TEST(SaveAudio, FullScaleOverflowClipsInsteadOfWrapping) {
  TempDir dir;
  // The first two values lie beyond full scale on either side. A wrapped sample would come back
  // with the opposite sign, so the limits of 0.99 and -0.99 tell clipping from wrapping.
  const FloatTensor loud({1, 3}, std::vector<float>{1.5f, -1.5f, 0.25f});
  save_audio(loud, 8000, dir.path() / "loud.wav");
  const ReadBack r = read_back(dir.path() / "loud.wav");
  ASSERT_EQ(r.samples.size(), 3u);
  EXPECT_GT(r.samples[0], 0.99f);
  EXPECT_LT(r.samples[1], -0.99f);
}

TEST(SaveAudio, RefusesWhatItCannotWrite) {
  TempDir dir;
  const FloatTensor wav = tone(100);
  EXPECT_THROW(save_audio(wav, 44100, dir.path() / "out.xyz"), ValueError);
  EXPECT_THROW(save_audio(wav, 44100, dir.path() / "no_extension"), ValueError);
  // The extension must be refused before an output file is created.
  EXPECT_FALSE(fs::exists(dir.path() / "out.xyz"));

  FloatTensor stereo = tone(100);
  stereo.shape = {2, 50};
  EXPECT_THROW(save_audio(stereo, 44100, dir.path() / "two.wav"), ValueError);

  // The parent "folder" is a file: it can be neither created nor written.
  test_support::write_file(dir.path() / "file", "x");
  EXPECT_THROW(save_audio(wav, 44100, dir.path() / "file" / "out.wav"), Error);
}

// What save_audio raised, as "<kind>: <message>", when run in a forked child that has dropped
// to the unprivileged user "nobody" (root, as the tests often run, may write anywhere).
std::string error_as_nobody(const fs::path &path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    return "pipe failed";
  // The child has its own copy of memory, so nothing it assigns reaches the parent except what it
  // writes to the pipe. It leaves through _exit, which skips destructors and exit handlers that
  // belong to the parent's test run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string said;
    // The groups must go before the user id, because once setuid has given up root the process may
    // no longer change them. When the tests do not run as root the switch is skipped, since the
    // mode bits already bind that user.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      said = "could not become nobody";
    } else {
      try {
        save_audio(tone(10), 44100, path);
        said = "no error";
      } catch (const PermissionError &e) {
        said = std::string("PermissionError: ") + e.what();
      } catch (const std::exception &e) {
        said = std::string("other error: ") + e.what();
      }
    }
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has just closed its own write end. While that stayed open, read would never report
  // end of file after the child exits.
  std::string said;
  // A child stuck on a lock inherited from another thread must not hang the test.
  pollfd p{pipe_fds[0], POLLIN, 0};
  char buffer[512];
  // poll returns 1 for data and also when the child closes its end, in which case read gives 0 and
  // the loop stops. The 30 seconds apply to each wait, not to the whole exchange.
  while (::poll(&p, 1, 30000) == 1) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return said;
}

TEST(SaveAudio, ReadOnlyFolderIsAPermissionError) {
  TempDir dir;
  // Others need execute permission here to pass through to the locked folder; without it the child
  // would be stopped one level too early.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  EXPECT_EQ(error_as_nobody(locked / "out.wav"),
            "PermissionError: No write permission for directory: " + locked.string());
  // A folder that has to be created inside it fails the same way, naming the new folder.
  EXPECT_EQ(error_as_nobody(locked / "new" / "out.wav"),
            "PermissionError: No write permission for directory: " + (locked / "new").string());
  EXPECT_FALSE(fs::exists(locked / "out.wav"));
  fs::permissions(locked, fs::perms::owner_all);
}

} // namespace
} // namespace sorrely
