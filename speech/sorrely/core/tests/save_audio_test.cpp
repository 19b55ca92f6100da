// save_audio, read back with libsndfile.

#include <unistd.h>

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/tts.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Saves generated sine tones through save_audio and opens the results again with libsndfile, so
// the header and samples are judged by a separate reader. tone supplies a one-row tensor, and
// read_back returns the header fields with the decoded floats. Each test works in its own TempDir.
// The remaining tests look at tensor shapes, clipping, and the kind of error raised for output
// that cannot be written.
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

// When the open fails this returns early with no samples, so a missing or unreadable file shows up
// in the caller's expectations.
ReadBack read_back(const fs::path &path) {
  ReadBack r;
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &r.info);
  if (!f)
    return r;
  r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
  sf_readf_float(f, r.samples.data(), r.info.frames);
  sf_close(f);
  return r;
}

TEST(SaveAudio, FormatFollowsTheExtension) {
  struct Case {
    const char *file;
    int format;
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
    // This has to be an ASSERT: the loop below indexes wav.data by position in the file, and extra
    // frames would run past the 22050 input values.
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

TEST(SaveAudio, FullScaleOverflowClipsInsteadOfWrapping) {
  TempDir dir;
  // Scaled to 16 bits, 1.5 becomes about 49150. Wrapped, that would be stored as 49150 - 65536 =
  // -16386 and read back near -0.5; clipped, it reads back just under 1.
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
  EXPECT_FALSE(fs::exists(dir.path() / "out.xyz"));

  FloatTensor stereo = tone(100);
  // 2 x 50 still matches the 100 stored values, so the refusal can only come from the shape.
  stereo.shape = {2, 50};
  EXPECT_THROW(save_audio(stereo, 44100, dir.path() / "two.wav"), ValueError);

  // The parent "folder" is a file: it can be neither created nor written.
  testing::write_file(dir.path() / "file", "x");
  EXPECT_THROW(save_audio(wav, 44100, dir.path() / "file" / "out.wav"), Error);
}

TEST(SaveAudio, ReadOnlyFolderIsAPermissionError) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  // Read and execute let the owner enter and list the folder, but creating an entry needs the
  // write bit.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  try {
    save_audio(tone(10), 44100, locked / "out.wav");
    // ADD_FAILURE records the failure without leaving the test, so the permissions below are still
    // restored.
    ADD_FAILURE();
  } catch (const PermissionError &e) {
    EXPECT_EQ(std::string(e.what()), "No write permission for directory: " + locked.string());
  }
  fs::permissions(locked, fs::perms::owner_all);
}

} // namespace
} // namespace sorrely
