// Weights mapped from the model file: the same audio as weights copied out of it, and bytes that
// are not a model left to the runtime's own error.

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "model_fixture.h"
#include "sorrely/config/config.h"
#include "sorrely/core/engine.h"
#include "sorrely/core/voice_styles.h"
#include "sorrely/core/weights_in_place.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using test_support::small_model_dir;

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// The engine as it was opened before the weights were mapped: every session from its path.
Engine engine_with_copied_weights(const fs::path &dir) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  auto open = [&](const std::string &rel) {
    return Ort::Session(ort_env(), (dir / rel).c_str(), options);
  };
  return Engine(load_configs(dir), load_text_processor(dir), open(DP_ONNX_REL_PATH),
                open(TEXT_ENC_ONNX_REL_PATH), open(VECTOR_EST_ONNX_REL_PATH),
                open(VOCODER_ONNX_REL_PATH));
}

TEST(WeightsInPlace, MappedWeightsGiveTheSameAudioAsCopiedOnes) {
  const fs::path dir = small_model_dir();
  const Engine mapped = load_model(dir, false);
  const Engine copied = engine_with_copied_weights(dir);
  const Style style = load_voice_style_from_name(dir, "F2");

  // The runtime computes with the weights mapped from the file, which the process lists among its
  // mappings. (On this small model only the text encoder's mapping outlives the session's
  // set-up; the benchmark model keeps nearly all of its weights mapped.)
  const std::string maps = read_file("/proc/self/maps");
  EXPECT_NE(maps.find((dir / TEXT_ENC_ONNX_REL_PATH).string()), std::string::npos);

  for (const char *text : {"A short one.", "A somewhat longer sentence, with a pause in it."}) {
    NoiseGenerator a(42), b(42);
    const auto [wav_mapped, dur_mapped] = mapped({text}, style, 5, 1.05, std::nullopt, {}, &a);
    const auto [wav_copied, dur_copied] = copied({text}, style, 5, 1.05, std::nullopt, {}, &b);
    ASSERT_EQ(wav_mapped.shape, wav_copied.shape) << text;
    EXPECT_EQ(std::memcmp(wav_mapped.data.data(), wav_copied.data.data(),
                          wav_mapped.data.size() * sizeof(float)),
              0)
        << text;
    EXPECT_EQ(dur_mapped.data, dur_copied.data) << text;
  }
}

TEST(WeightsInPlace, BytesThatAreNotAModelAreLeftAlone) {
  const std::string model = read_file(small_model_dir() / TEXT_ENC_ONNX_REL_PATH);
  ASSERT_TRUE(weights_in_place(model, "text_encoder.onnx"));
  const struct {
    const char *what;
    std::string bytes;
    std::size_t min_bytes = 1;
  } cases[] = {
      {"empty", ""},
      {"text", "not a network"},
      {"cut in the middle", model.substr(0, model.size() / 2)},
      {"one byte short", model.substr(0, model.size() - 1)},
      {"key without its value", std::string("\x3a", 1)},
      {"length past the end", std::string("\x3a\x7f\x01", 3)},
      {"varint of eleven bytes", std::string(10, '\xff') + '\x01'},
      {"group wire type", std::string("\x3b\x3c", 2)},
      {"field number zero", std::string("\x02\x00", 2)},
      {"weights all below the threshold", model, std::size_t{1} << 30},
  };
  for (const auto &c : cases)
    EXPECT_FALSE(weights_in_place(c.bytes, "m.onnx", c.min_bytes)) << c.what;
}

// A length-delimited field of a message small enough for one-byte keys and lengths.
std::string field(int number, const std::string &payload) {
  return std::string{char(number << 3 | 2), char(payload.size())} + payload;
}

TEST(WeightsInPlace, OnlyTensorsWithOneRawDataFieldTurnIntoReferences) {
  // A model whose graph holds a tensor with raw_data twice (the runtime takes the last) and one
  // with it once, behind an unrelated graph field (a name) that must stay as it was.
  const std::string twice = field(9, "abcd") + field(9, "efgh");
  const std::string once = field(9, "wxyz");
  const std::string model =
      field(7, field(2, "g") + field(5, twice) + field(5, once)) + field(14, "doc");
  const auto out = weights_in_place(model, "m.onnx", 4);
  ASSERT_TRUE(out);
  // "wxyz" starts at byte 23: the graph's key and length (2), the name (3), the first tensor
  // (14), the second's key and length (2), raw_data's key and length (2).
  ASSERT_EQ(model.substr(23, 4), "wxyz");
  const std::string reference = field(13, field(1, "location") + field(2, "m.onnx")) +
                                field(13, field(1, "offset") + field(2, "23")) +
                                field(13, field(1, "length") + field(2, "4")) +
                                std::string{char(14 << 3), 1};
  EXPECT_EQ(*out,
            field(7, field(2, "g") + field(5, twice) + field(5, reference)) + field(14, "doc"));
}

} // namespace
} // namespace sorrely
