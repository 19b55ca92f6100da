/*
 * Checks encoded audio from outside: bytes are written to a file, a command-line decoder turns
 * them into a float WAV, and that is read back as samples. The other functions supply what the
 * result is judged by: a test signal, a reference resampled by sox, a correlation search over lags
 * and a floor for each format. Files have fixed names inside the caller's directory, so calls
 * sharing a directory must not overlap.
 */
#include "decoders.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>
#include <sndfile.h>

extern char **environ;

namespace sorrely::codec::test {
namespace fs = std::filesystem;
namespace {

// Runs a program found on PATH with `args`, its output discarded; its exit status, or -1.
int run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // The pointers borrow from `args`, which outlives the spawn; the cast is needed because
  // posix_spawnp takes non-const strings.
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  // A child killed by a signal has no exit status and counts as -1. A missing program is either a
  // spawn error or exit status 127, depending on the system, so it is nonzero both ways.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

void write_file(const fs::path &path, const std::string &bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a decoder opens it.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Audio read_wav(const fs::path &path) {
  Audio audio;
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return audio;
  }
  EXPECT_EQ(info.channels, 1) << path;
  audio.rate = info.samplerate;
  // Sized by channels too, because sf_readf_float stores one value per channel for each frame; a
  // file that fails the mono check still fits.
  audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, audio.samples.data(), info.frames);
  sf_close(f);
  return audio;
}

void write_float_wav(const fs::path &path, std::span<const float> samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  // ASSERT_NE returns from the function it stands in, which must therefore be void.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

} // namespace

Audio decode_independently(Format format, const std::string &bytes, const fs::path &dir) {
  const fs::path in = dir / ("in." + std::string(format_name(format)));
  const fs::path out = dir / "decoded.wav";
  write_file(in, bytes);
  // Removes the result of an earlier call, which would otherwise be read as this one's if the
  // decoder wrote nothing yet exited with 0.
  fs::remove(out);
  // Every decoder writes 32-bit float, so that no dither or rounding of its own is measured.
  std::vector<std::string> args;
  switch (format) {
  case Format::kMp3:
    args = {"mpg123", "-q", "-e", "f32", "-w", out, in};
    break;
  case Format::kOpus:
    args = {"opusdec", "--quiet", "--float", "--rate", "48000", in, out};
    break;
  case Format::kPcm:
    // Raw samples have no header, so their rate, encoding, width, channel count and byte order
    // must be given. sox applies such options to the file named after them, hence one set before
    // the input and another before the output.
    args = {"sox",
            "-t",
            "raw",
            "-r",
            std::to_string(kPcmRate),
            "-e",
            "signed-integer",
            "-b",
            "16",
            "-c",
            "1",
            "-L",
            in,
            "-e",
            "floating-point",
            "-b",
            "32",
            out};
    break;
  case Format::kWav:
  case Format::kFlac:
  case Format::kOgg:
    args = {"sox", in, "-e", "floating-point", "-b", "32", out};
    break;
  }
  const int status = run(args);
  if (status != 0) {
    ADD_FAILURE() << args[0] << " failed on " << format_name(format) << " (status " << status
                  << ")";
    return {};
  }
  return read_wav(out);
}

std::vector<float> resample_with_sox(std::span<const float> samples, int rate, int to,
                                     const fs::path &dir) {
  const fs::path in = dir / "reference.wav";
  const fs::path out = dir / "reference-resampled.wav";
  write_float_wav(in, samples, rate);
  const int status =
      run({"sox", in, "-e", "floating-point", "-b", "32", out, "rate", "-v", std::to_string(to)});
  if (status != 0) {
    ADD_FAILURE() << "sox could not resample (status " << status << ")";
    return {};
  }
  return read_wav(out).samples;
}

double min_correlation(Format format) {
  switch (format) {
  case Format::kWav:
  case Format::kFlac:
  case Format::kPcm:
    return 0.99999;
  case Format::kMp3:
    return 0.999;
  case Format::kOgg:
    return 0.99;
  case Format::kOpus:
    break;
  }
  return 0.97;
}

std::string first_difference(const std::string &a, const std::string &b) {
  // The four-iterator form stops at the end of the shorter string: "abc" against "abcd" reports
  // sizes 3 and 4 and a difference at byte 3.
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end())
    return "no difference";
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(ia - a.begin());
}

Match best_match(std::span<const float> reference, std::span<const float> test, int min_lag,
                 int max_lag) {
  Match best;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    // test[i + lag] lines up with reference[i].
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, -lag);
    // With 100 reference and 103 test samples, lag 3 compares i from 0 to 99, and lag -2 compares
    // i from 2 to 99, so i + lag stays inside `test`.
    const std::ptrdiff_t last =
        std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(reference.size()),
                                 static_cast<std::ptrdiff_t>(test.size()) - lag);
    double rt = 0, rr = 0, tt = 0;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const double r = reference[static_cast<std::size_t>(i)];
      const double t = test[static_cast<std::size_t>(i + lag)];
      rt += r * t;
      rr += r * r;
      tt += t * t;
    }
    // Dividing by both energies makes the result independent of loudness. Silence or no overlap
    // gives 0 instead of a division by zero.
    const double c = rr > 0 && tt > 0 ? rt / std::sqrt(rr * tt) : 0;
    // Strictly greater, so the smallest of equally good lags wins. An empty lag range leaves the
    // initial lag 0 and correlation -1.
    if (c > best.correlation)
      best = {lag, c};
  }
  return best;
}

// The chirp's frequency is the derivative of its phase in cycles, 150 + 2800 * t / seconds, so it
// ends at 2950 Hz whatever the length.
std::vector<float> structured_signal(std::size_t count, int rate) {
  std::vector<float> x(count);
  const double seconds = static_cast<double>(count) / rate;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    // 150 Hz rising to about 3 kHz over the whole length, plus 220 Hz and 1.1 kHz tones.
    const double chirp_phase = 2 * std::numbers::pi * (150 * t + 1400 * t * t / seconds);
    const double tones = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                         0.15 * std::sin(2 * std::numbers::pi * 1100 * t);
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
    const bool pause = t > 0.45 * seconds && t < 0.55 * seconds;
    // The peak cannot pass 0.6 * 1.0 * (0.4 + 0.3 + 0.15) = 0.51, so the signal itself is never
    // clamped. In three seconds the pause runs from 1.35 s to 1.65 s.
    x[i] =
        pause ? 0.0f : static_cast<float>(0.6 * envelope * (0.4 * std::sin(chirp_phase) + tones));
  }
  return x;
}

} // namespace sorrely::codec::test
