// The inference core on the real ONNX Runtime with the small committed model.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/config/config.h"
#include "sorrely/core/engine.h"
#include "sorrely/core/voice_styles.h"
#include "tessra/testing/fake_hub.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using test_support::ModelCopy;
using test_support::small_model_dir;
using ::testing::HasSubstr;

// One latent frame decodes to 3072 samples, the unit in which the tests below round lengths up.
constexpr int kChunk = 512 * 6; // base_chunk_size * chunk_compress_factor of the small model

// Loads the model and one voice once and shares them among the tests of this suite, which must
// therefore leave both unchanged. Calls draw from a process-wide noise generator, so no test may
// expect exact sample values or depend on which test ran before it.
class EngineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    engine_ = new Engine(load_model(small_model_dir(), false));
    style_ = new Style(load_voice_style_from_name(small_model_dir(), "M1"));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete style_;
  }
  static Engine *engine_;
  static Style *style_;
};
Engine *EngineTest::engine_ = nullptr;
Style *EngineTest::style_ = nullptr;

// A style of `batch` rows, each a copy of `style`'s row.
Style repeat_rows(const Style &style, std::int64_t batch) {
  // Sets the first dimension to the batch size and appends the whole data that many times. The
  // shape and data agree only if the source holds exactly one row.
  auto repeat = [batch](const FloatTensor &t) {
    FloatTensor out = t;
    out.shape[0] = batch;
    out.data.clear();
    for (std::int64_t i = 0; i < batch; ++i)
      out.data.insert(out.data.end(), t.data.begin(), t.data.end());
    return out;
  };
  return Style(repeat(style.ttl()), repeat(style.dp()));
}

TEST_F(EngineTest, ReadsTheModelConfiguration) {
  EXPECT_EQ(engine_->sample_rate(), 44100);
  EXPECT_EQ(engine_->base_chunk_size(), 512);
  EXPECT_EQ(engine_->chunk_compress_factor(), 6);
  EXPECT_EQ(engine_->ldim(), 24);
}

// Recomputes the expected length from the returned duration. One second would be 44100 samples,
// which round up to 15 frames, or 46080 samples; the waveform must have exactly that length, not
// the shorter predicted one.
TEST_F(EngineTest, WaveformCoversTheLatentFramesOfThePredictedDuration) {
  for (const std::string text : {"Hi.", "A somewhat longer sentence, to be spoken slowly."}) {
    auto [wav, durations] = (*engine_)({text}, *style_, 4, 1.0, "en");
    ASSERT_EQ(wav.shape.size(), 2u);
    EXPECT_EQ(wav.shape[0], 1);
    ASSERT_EQ(durations.shape, std::vector<std::int64_t>{1});
    const auto samples = static_cast<std::int64_t>(durations.data[0] * 44100.0f);
    const std::int64_t frames = (samples + kChunk - 1) / kChunk;
    EXPECT_EQ(wav.shape[1], frames * kChunk) << text;
    EXPECT_EQ(wav.data.size(), static_cast<std::size_t>(wav.shape[1]));
    // The 0.0 start value makes the sum accumulate in double; an integer 0 would truncate it at
    // each step.
    const double energy =
        std::inner_product(wav.data.begin(), wav.data.end(), wav.data.begin(), 0.0);
    EXPECT_GT(std::sqrt(energy / wav.data.size()), 0.01) << "audio must not be silent";
  }
}

// Looks only at the durations, so a single step is enough and the quality of the audio does not
// matter.
TEST_F(EngineTest, LongerTextLastsLonger) {
  const float short_d = (*engine_)({"Hello."}, *style_, 1, 1.0, "en").second.data[0];
  const float long_d =
      (*engine_)({"Hello there, how are you doing today?"}, *style_, 1, 1.0, "en").second.data[0];
  EXPECT_GT(long_d, short_d * 2);
}

// Speed is a divisor: doubling it halves the duration. The default is pinned to 1.05 through the
// ratio of two calls, so an untagged text of 2.1 s at speed 1 should last 2.0 s by default.
TEST_F(EngineTest, SpeedDividesThePredictedDuration) {
  const float at_one = (*engine_)({"Some words."}, *style_, 1, 1.0, "en").second.data[0];
  const float at_two = (*engine_)({"Some words."}, *style_, 1, 2.0, "en").second.data[0];
  const float at_default = (*engine_)({"Some words."}, *style_, 1).second.data[0];
  EXPECT_NEAR(at_two, at_one / 2, 1e-5);
  // The default language is none (no tags), so compare against an untagged call at speed 1.
  const float untagged = (*engine_)({"Some words."}, *style_, 1, 1.0).second.data[0];
  EXPECT_NEAR(at_default, untagged / 1.05f, 1e-5);
}

TEST_F(EngineTest, SpeedBoundsAreInclusive) {
  struct Case {
    double speed;
    bool ok;
    const char *shown;
  };
  // The limits themselves must pass and values 0.01 outside must not. NaN needs its own case
  // because it compares false with both limits, so a check for "too low or too high" would let it
  // through. The last member is the number as the message prints it, with six decimals.
  const Case cases[] = {{0.7, true, ""},           {2.0, true, ""},     {0.69, false, "0.690000"},
                        {2.01, false, "2.010000"}, {NAN, false, "nan"}, {INFINITY, false, "inf"}};
  for (const auto &c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW((*engine_)({"Yes."}, *style_, 1, c.speed)) << c.speed;
      continue;
    }
    try {
      (*engine_)({"Yes."}, *style_, 1, c.speed);
      ADD_FAILURE() << "speed " << c.speed << " was accepted";
    } catch (const ValueError &e) {
      EXPECT_EQ(std::string(e.what()), std::string("Speed must be between 0.7 and 2.0, got ") +
                                           c.shown +
                                           ". Use values closer to 1.05 for more natural speech.");
    }
  }
}

// The counts must agree exactly: a single style row is not spread over several texts. The message
// is compared in full, with the text count first and the style count second.
TEST_F(EngineTest, TextCountMustMatchStyleRows) {
  try {
    (*engine_)({"One.", "Two."}, *style_);
    FAIL() << "two texts with one style row were accepted";
  } catch (const ValueError &e) {
    EXPECT_STREQ(e.what(),
                 "Number of texts (2) must match number of style vectors (1). Please provide one "
                 "style per text.");
  }
}

// Runs a short and a long text together and then the short one alone. Equal durations show that
// the padding added for the longer neighbour does not leak into the prediction.
TEST_F(EngineTest, BatchPadsTheShorterTextAndKeepsItsOwnDuration) {
  const Style two = repeat_rows(*style_, 2);
  auto [wav, durations] =
      (*engine_)({"Short.", "A much longer second text in the batch."}, two, 2, 1.0, "en");
  ASSERT_EQ(durations.shape, std::vector<std::int64_t>{2});
  const float alone = (*engine_)({"Short."}, *style_, 2, 1.0, "en").second.data[0];
  EXPECT_NEAR(durations.data[0], alone, 1e-5);
  EXPECT_GT(durations.data[1], durations.data[0]);
  ASSERT_EQ(wav.shape[0], 2);
  // The shorter row is silent past its own latent frames.
  const auto frames0 =
      (static_cast<std::int64_t>(durations.data[0] * 44100.0f) + kChunk - 1) / kChunk;
  // Rows lie one after the other, each as wide as the longest text, so row 0 starts at the first
  // value and ends at wav.shape[1].
  const float *row0 = wav.data.data();
  EXPECT_TRUE(
      std::all_of(row0 + frames0 * kChunk, row0 + wav.shape[1], [](float v) { return v == 0; }));
  // Without this check a row of nothing but zeros would pass the silence check above.
  EXPECT_TRUE(std::any_of(row0, row0 + frames0 * kChunk, [](float v) { return v != 0; }));
}

TEST_F(EngineTest, RepeatedSynthesisDiffersOnlySlightly) {
  // The model's last step lands within 2 % of the remaining distance of its target, so noise
  // shows only faintly at the end, and only when every step ran with its right index. A skipped
  // or mis-numbered step leaves far more noise behind, or infinities.
  for (int steps : {1, 5, 8}) {
    // Each call draws fresh noise, while the durations, and with them the shapes, must not vary
    // between the two calls.
    const auto a = (*engine_)({"Same text."}, *style_, steps, 1.0, "en").first;
    const auto b = (*engine_)({"Same text."}, *style_, steps, 1.0, "en").first;
    ASSERT_EQ(a.shape, b.shape);
    double max_diff = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) {
      // Needed apart from the maximum: std::max keeps its first argument when the second is NaN,
      // so a NaN difference would go unnoticed.
      ASSERT_TRUE(std::isfinite(a.data[i]));
      max_diff = std::max(max_diff, static_cast<double>(std::abs(a.data[i] - b.data[i])));
    }
    // The lower bound catches noise that is missing or the same in both calls; the upper bound
    // catches noise the steps failed to remove.
    EXPECT_GT(max_diff, 0.0) << "no noise at all with " << steps << " steps";
    EXPECT_LT(max_diff, 0.08) << "too much noise left with " << steps << " steps";
  }
}

TEST_F(EngineTest, NoiseIsStandardNormalAndMaskedPerText) {
  // Durations are in seconds. The 144 channels expected below are the 24 latent dimensions times
  // the compress factor of 6, and the 15 frames come from the longer text, since 14 frames hold
  // only 43008 samples.
  const FloatTensor durations({2}, std::vector<float>{1.0f, 0.5f});
  auto [noise, mask] = engine_->sample_noisy_latent(durations);
  // 44100 samples need 15 frames of 3072; 22050 need 8.
  ASSERT_EQ(noise.shape, (std::vector<std::int64_t>{2, 144, 15}));
  ASSERT_EQ(mask.shape, (std::vector<std::int64_t>{2, 1, 15}));
  for (int l = 0; l < 15; ++l) {
    EXPECT_EQ(mask.data[l], 1.0f);
    // The second text's mask row starts at index 15. Its 22050 samples need 8 frames, as 7 hold
    // only 21504, so frames 8 to 14 are masked.
    EXPECT_EQ(mask.data[15 + l], l < 8 ? 1.0f : 0.0f);
  }
  double sum = 0, sum_sq = 0;
  std::size_t n = 0;
  for (int c = 0; c < 144; ++c) {
    for (int l = 0; l < 15; ++l) {
      const float first = noise.data[c * 15 + l];
      // Values are laid out by text, channel and frame; adding 144 to the channel skips the whole
      // first text.
      const float second = noise.data[(144 + c) * 15 + l];
      if (l >= 8) {
        EXPECT_EQ(second, 0.0f);
      }
      // Only the first text feeds the statistics, because its mask is all ones; the zeros masked
      // into the second would pull the deviation below 1.
      sum += first;
      sum_sq += first * first;
      ++n;
    }
  }
  // Over 2160 values the mean of standard normal noise strays by about 0.02, so a tolerance of 0.1
  // leaves ample room for chance.
  const double mean = sum / n, sd = std::sqrt(sum_sq / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.1);
  EXPECT_NEAR(sd, 1.0, 0.1);
  // The process-wide generator moves on: a second draw differs.
  EXPECT_NE(engine_->sample_noisy_latent(durations).first.data, noise.data);
}

TEST(LatentMask, FramesCoverTheSampleCountRoundedUp) {
  // Covers the edges of the rounding: exactly three frames stay three, one more sample needs a
  // fourth, and zero samples give an all-zero row. The width follows the longest row, here 4.
  const FloatTensor mask = get_latent_mask({3 * 3072, 3 * 3072 + 1, 0}, 512, 6);
  ASSERT_EQ(mask.shape, (std::vector<std::int64_t>{3, 1, 4}));
  EXPECT_EQ(mask.data, (std::vector<float>{1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
  // The optional last argument sets the width, so one frame of samples still yields a mask three
  // wide.
  EXPECT_EQ(get_latent_mask({3072}, 512, 6, 3).shape, (std::vector<std::int64_t>{1, 1, 3}));
}

TEST(StyleValue, CopiesShareTheTensorsAndEmptyIsDistinct) {
  const Style style(FloatTensor({1, 2}, std::vector<float>{1, 2}),
                    FloatTensor({1, 1}, std::vector<float>{3}));
  const Style copy = style;
  // Equal addresses prove that a copy refers to the same tensor instead of duplicating it.
  EXPECT_EQ(&copy.ttl(), &style.ttl());
  EXPECT_FALSE(style.empty());
  EXPECT_TRUE(Style().empty());
  // The shape {1, 3} calls for three values but two are given, so building the style must throw.
  EXPECT_THROW(
      Style(FloatTensor({1, 3}, std::vector<float>{1, 2}), FloatTensor({1}, std::vector<float>{1})),
      ValueError);
}

// ---- loading ---------------------------------------------------------------------------------

TEST(LoadModel, ConfigurationProblemsAreReportedWithTheFirstMissingKey) {
  struct Case {
    const char *name;
    const char *content; // nullptr: file removed
    const char *message;
  };
  // The contents also pin the order of the checks: the case without base_chunk_size has an empty
  // "ttl" too, yet the key from "ae" is the one reported. A zero is present but invalid and gets a
  // message of its own. {path} stands for the configuration path, known only once the copy exists.
  const Case cases[] = {
      {"missing file", nullptr,
       "Model configuration file not found at {path}. Please ensure the model is properly "
       "downloaded."},
      {"not JSON", "{\"ae\": ",
       "Model configuration file is malformed at {path}. Please re-download the model."},
      {"no ae", R"({"ttl": {"latent_dim": 24, "chunk_compress_factor": 6}})",
       "Model configuration is incomplete. Missing key: 'ae'. Please ensure you have downloaded "
       "the correct model files."},
      {"no base_chunk_size", R"({"ae": {"sample_rate": 44100}, "ttl": {}})",
       "Model configuration is incomplete. Missing key: 'base_chunk_size'. Please ensure you have "
       "downloaded the correct model files."},
      {"no ttl", R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}})",
       "Model configuration is incomplete. Missing key: 'ttl'. Please ensure you have downloaded "
       "the correct model files."},
      {"no latent_dim",
       R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6}})",
       "Model configuration is incomplete. Missing key: 'latent_dim'. Please ensure you have "
       "downloaded the correct model files."},
      {"zero chunk size",
       R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
       "Model configuration has an invalid value for 'base_chunk_size': expected a positive "
       "integer, got 0"},
  };
  for (const auto &c : cases) {
    // A fresh copy for each case, so damage from one case cannot reach the next or the committed
    // model.
    ModelCopy model;
    const fs::path cfg = model.file(CFG_REL_PATH);
    if (c.content) {
      test_support::write_file(cfg, c.content);
    } else {
      fs::remove(cfg);
    }
    std::string expected = c.message;
    // Only the first two messages contain the placeholder; 6 is its length.
    if (auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, cfg.string());
    try {
      load_model(model.path(), false);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const Error &e) {
      // Catching the base class lets the text be compared first, whatever the concrete type. The
      // type is checked afterwards: a missing file is NotFoundError, bad content is ValueError.
      EXPECT_EQ(std::string(e.what()), expected) << c.name;
      if (c.content == nullptr) {
        EXPECT_NE(dynamic_cast<const NotFoundError *>(&e), nullptr);
      } else {
        EXPECT_NE(dynamic_cast<const ValueError *>(&e), nullptr) << c.name;
      }
    }
  }
}

// One missing network makes the whole directory count as incomplete. With downloading off, the
// error names the directory, not the file.
TEST(LoadModel, IncompleteDirectoryWithoutDownloadIsNotFound) {
  ModelCopy model;
  fs::remove(model.file(VOCODER_ONNX_REL_PATH));
  try {
    load_model(model.path(), false);
    FAIL();
  } catch (const NotFoundError &e) {
    EXPECT_EQ(std::string(e.what()),
              "ONNX model files not found in " + model.path().string() +
                  ". Set auto_download=True to automatically download from HuggingFace Hub, or "
                  "manually download the model to this directory.");
  }
}

TEST(LoadModel, MissingOnnxFileWhenOpeningSessions) {
  ModelCopy model;
  fs::remove(model.file(VECTOR_EST_ONNX_REL_PATH));
  try {
    // Called directly because load_model checks the directory first and would report it as
    // incomplete. Here the error names the single file that could not be found.
    load_onnx_modules(model.path());
    FAIL();
  } catch (const NotFoundError &e) {
    EXPECT_EQ(std::string(e.what()),
              "ONNX model file not found: " + model.file(VECTOR_EST_ONNX_REL_PATH).string() +
                  ". Please ensure the model is properly downloaded.");
  }
}

TEST(LoadModel, CorruptOnnxFileFailsWithTheRuntimeError) {
  ModelCopy model;
  // The file is still present, so the check for missing files passes and the failure comes from
  // ONNX Runtime, whose exception must arrive unwrapped.
  test_support::write_file(model.file(TEXT_ENC_ONNX_REL_PATH), "not a network");
  EXPECT_THROW(load_model(model.path(), false), Ort::Exception);
}

TEST(LoadModel, LogsProvidersAndThreadSettings) {
  // The capture has to exist before loading starts, or the first messages would be lost. An unset
  // thread count is logged as "auto".
  test_support::LogCapture log("loader");
  load_onnx_modules(small_model_dir(), 2, std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("Using ONNX providers: ['CPUExecutionProvider']"));
  EXPECT_THAT(log.text(), HasSubstr("ONNX Runtime config: intra_threads=2, inter_threads=auto"));
  EXPECT_THAT(log.text(),
              HasSubstr("Loading ONNX models with providers: ['CPUExecutionProvider']"));
  EXPECT_THAT(log.text(), HasSubstr("Successfully loaded all ONNX models"));
}

// Serves the small model from a local fake hub and loads it into a folder that does not exist yet,
// which forces the download path.
TEST(LoadModel, IncompleteDirectoryIsDownloadedFromTheHub) {
  tessra::test::FakeHub hub;
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(small_model_dir())) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Hub files are keyed by their path relative to the model folder, with forward slashes. Binary
    // mode above keeps the networks byte for byte.
    files[fs::relative(entry.path(), small_model_dir()).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  hub.add_repo(get_model_repo("sorrely-3"), get_model_revision("sorrely-3"), files);
  tessra::test::ScopedEnv env;
  // Must be set before load_model runs, so that the download goes to the fake hub and not to the
  // public one.
  env.set("HF_ENDPOINT", hub.endpoint());
  tessra::test::TempDir dir;
  const fs::path target = dir.path() / "sorrely3";

  const Engine engine = load_model(target, true, std::nullopt, std::nullopt, "sorrely-3");
  EXPECT_EQ(engine.sample_rate(), 44100);
  EXPECT_TRUE(has_all_onnx_modules(target));
  // The voice styles are not among the networks, so this shows that the download fetches more than
  // the ONNX files.
  EXPECT_TRUE(fs::exists(target / VOICE_STYLES_DIR / "M1.json"));
}

TEST(LoadModel, FailedDownloadPassesTheErrorOn) {
  tessra::test::FakeHub hub; // knows no repository
  tessra::test::ScopedEnv env;
  env.set("HF_ENDPOINT", hub.endpoint());
  tessra::test::TempDir dir;
  try {
    load_model(dir.path() / "m", true, std::nullopt, std::nullopt, "sorrely-3");
    FAIL();
  } catch (const RuntimeError &e) {
    // Only the start of the message, with the repository name, is pinned; the underlying cause may
    // vary.
    EXPECT_THAT(e.what(), HasSubstr("Failed to download model from Quillmere/sorrely-3"));
  }
}

} // namespace
} // namespace sorrely
