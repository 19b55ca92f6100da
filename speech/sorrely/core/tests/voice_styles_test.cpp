// Voice style files: the format, every way a file can be malformed, listing and loading by name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/voice_styles.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using tessra::test::TempDir;
using test_support::small_model_dir;
using ::testing::HasSubstr;

// Covers voice style JSON from the format check through loading, shape checks and lookup by name.
// Tests of the tensor reader write small JSON documents and vary style_ttl, while this constant
// supplies a valid style_dp so that nothing else in the document can cause the error. The
// malformed cases compare message text, since the message is what tells a user which part of the
// file to mend. Listing and lookup run on the small model's voice folder and on folders built for
// the test.
constexpr const char *kDp = R"("style_dp": {"dims": [1, 1, 2], "data": [0.5, -0.5]})";

TEST(VoiceStyleFormat, RequiresBothTensorsWithDimsAndData) {
  struct Case {
    const char *json;
    bool valid;
  };
  // Only the presence of both tensors with both fields is checked here. The first row passes with
  // a plain number for dims and a string for data, because contents are judged later, when the
  // tensors are read. Extra keys are allowed. A document that is not an object gives false and
  // does not throw.
  const Case cases[] = {
      {R"({"style_ttl": {"dims": 1, "data": 2}, "style_dp": {"dims": [], "data": "x"}})", true},
      {R"({"style_ttl": {"dims": [1], "data": [1], "x": 0}, "style_dp": {"dims": [1], "data": [1]}, "y": 1})",
       true},
      {R"({"style_ttl": {"dims": [1], "data": [1]}})", false},
      {R"({"style_ttl": {"dims": [1]}, "style_dp": {"dims": [1], "data": [1]}})", false},
      {R"({"style_ttl": [1, 2], "style_dp": {"dims": [1], "data": [1]}})", false},
      {R"({"style_ttl": 3, "style_dp": {"dims": [1], "data": [1]}})", false},
      {R"([{"style_ttl": {}, "style_dp": {}}])", false},
      {"42", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(validate_voice_style_format(nlohmann::json::parse(c.json)), c.valid) << c.json;
  }
}

TEST(VoiceStyleFile, FlatAndNestedDataGiveTheSameTensor) {
  TempDir dir;
  const fs::path flat = dir.path() / "flat.json", nested = dir.path() / "nested.json";
  // Six values fill dims 1 x 2 x 3 row by row, so the nested form must flatten to 1, 2, 3, 4, 5,
  // 6. The nested file also has name and type keys, which loading has to ignore.
  test_support::write_file(
      flat, std::string(R"({"style_ttl": {"dims": [1, 2, 3], "data": [1, 2, 3, 4, 5, 6]}, )") +
                kDp + "}");
  test_support::write_file(
      nested, std::string(R"({"name": "x", "style_ttl": {"dims": [1, 2, 3], "type": "float32", )"
                          R"("data": [[[1, 2, 3], [4, 5, 6]]]}, )") +
                  kDp + "}");
  const Style a = load_voice_style_from_json_file(flat);
  const Style b = load_voice_style_from_json_file(nested);
  EXPECT_EQ(a.ttl().shape, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(a.ttl().data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b.ttl().data, a.ttl().data);
  EXPECT_EQ(b.ttl().shape, a.ttl().shape);
  EXPECT_EQ(a.dp().data, (std::vector<float>{0.5f, -0.5f}));
}

TEST(VoiceStyleFile, EveryFormatProblemIsReportedWithItsDetail) {
  struct Case {
    const char *name;
    std::string content;
    const char *detail; // substring of the detail after "Error: "
  };
  // Valid counterpart to kDp, for the rows whose fault lies in style_dp.
  const std::string ttl_ok = R"("style_ttl": {"dims": [1, 2], "data": [1, 2]})";
  // The cases follow the reader's stages: missing fields, dims that are not positive integers,
  // data of the wrong kind or nesting, and a count that disagrees with the dims. Too many values
  // are reported with the exact need, 6 against 1x2x2 = 4, while too few say only that more are
  // needed. The huge dims multiply to 2 to the power 48 and must still end in the ordinary count
  // message.
  const Case cases[] = {
      {"dp lacks data", "{" + ttl_ok + R"(, "style_dp": {"dims": [1, 2]}})",
       "Invalid voice style format in {path}. Expected 'style_ttl' and 'style_dp' with 'dims' and "
       "'data' fields."},
      {"top-level array", "[1, 2]", "Invalid voice style format in {path}."},
      {"too many values",
       R"({"style_ttl": {"dims": [1, 2, 2], "data": [1, 2, 3, 4, 5, 6]}, )" + std::string(kDp) +
           "}",
       "'style_ttl' holds 6 values but its dims 1x2x2 need 4"},
      {"too few values",
       R"({"style_ttl": {"dims": [1, 4], "data": [1, 2]}, )" + std::string(kDp) + "}",
       "'style_ttl' holds 2 values but its dims 1x4 need more"},
      {"string value", "{" + ttl_ok + R"(, "style_dp": {"dims": [1, 2], "data": [1, "2"]}})",
       "'style_dp' data holds a value that is not a number: \"2\""},
      {"null value", "{" + ttl_ok + R"(, "style_dp": {"dims": [1, 2], "data": [1, null]}})",
       "'style_dp' data holds a value that is not a number: null"},
      {"ragged rows",
       R"({"style_ttl": {"dims": [1, 2, 2], "data": [[1, 2], [3]]}, )" + std::string(kDp) + "}",
       "'style_ttl' data has arrays of unequal length at depth 2 (2 and 1)"},
      {"number beside array",
       R"({"style_ttl": {"dims": [1, 2, 2], "data": [[1, 2], 3]}, )" + std::string(kDp) + "}",
       "'style_ttl' data mixes numbers and arrays at depth 1"},
      {"data not array", R"({"style_ttl": {"dims": [1], "data": 5}, )" + std::string(kDp) + "}",
       "'style_ttl' data must be an array of numbers"},
      {"dims not array", R"({"style_ttl": {"dims": 2, "data": [1, 2]}, )" + std::string(kDp) + "}",
       "'style_ttl' dims must be a non-empty array of positive integers, got 2"},
      {"zero dim", R"({"style_ttl": {"dims": [1, 0], "data": []}, )" + std::string(kDp) + "}",
       "'style_ttl' dims must be a non-empty array of positive integers, got [1,0]"},
      {"fractional dim",
       R"({"style_ttl": {"dims": [1, 2.5], "data": [1, 2]}, )" + std::string(kDp) + "}",
       "dims must be a non-empty array of positive integers"},
      {"empty dims", R"({"style_ttl": {"dims": [], "data": [1]}, )" + std::string(kDp) + "}",
       "dims must be a non-empty array of positive integers, got []"},
      {"huge dims",
       R"({"style_ttl": {"dims": [65536, 65536, 65536], "data": [1]}, )" + std::string(kDp) + "}",
       "'style_ttl' holds 1 values but its dims 65536x65536x65536 need more"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    const fs::path path = dir.path() / "voice.json";
    test_support::write_file(path, c.content);
    std::string detail = c.detail;
    // The temporary path is known only at run time, so rows write {path} where it belongs; 6 is
    // the length of that placeholder. Rows without it stay as they are.
    if (auto at = detail.find("{path}"); at != std::string::npos)
      detail.replace(at, 6, path.string());
    try {
      load_voice_style_from_json_file(path);
      // Recorded without leaving the loop, so one file that wrongly loads does not hide the
      // remaining cases.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const ValueError &e) {
      // Every format problem is wrapped in the same opening with the file's path, and the specific
      // detail follows after "Error: ".
      const std::string prefix = "Voice style file has invalid format at " + path.string() +
                                 ". Expected 'style_ttl' and 'style_dp' fields. Error: ";
      EXPECT_THAT(e.what(), ::testing::StartsWith(prefix)) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(detail)) << c.name;
    }
  }
}

TEST(VoiceStyleFile, ValuesBeyondAFloatAreRefusedAndTheLargestFloatIsNot) {
  TempDir dir;
  const fs::path path = dir.path() / "voice.json";
  // The largest 32-bit float is about 3.4028235e38. These values lie beyond it but fit a double,
  // so the JSON parses and the refusal has to come from the conversion to float.
  for (const char *value : {"1e39", "-3.5e38", "1e300"}) {
    test_support::write_file(path, std::string(R"({"style_ttl": {"dims": [1, 2], "data": [1, )") +
                                       value + "]}, " + kDp + "}");
    try {
      load_voice_style_from_json_file(path);
      ADD_FAILURE() << value << " loaded";
    } catch (const ValueError &e) {
      EXPECT_THAT(e.what(), HasSubstr("which is beyond the range of a 32-bit float")) << value;
    }
  }
  test_support::write_file(
      path,
      std::string(R"({"style_ttl": {"dims": [1, 2], "data": [1, 3.4028234e38]}, )") + kDp + "}");
  // 3.4028234e38 rounds to the largest float, so the range check must accept the limit itself.
  EXPECT_EQ(load_voice_style_from_json_file(path).ttl().data[1], 3.4028234e38f);
}

TEST(VoiceStyleShapes, ATensorFitsWhenItsRankAndEveryFixedSizeMatch) {
  // Parsed straight from text, without a file. The tensors have dims 1x2x3 and 1x1x2, and the rows
  // below are compared with these.
  const Style style = read_voice_style(
      nlohmann::json::parse(R"({"style_ttl": {"dims": [1, 2, 3], "data": [1, 2, 3, 4, 5, 6]}, )" +
                            std::string(kDp) + "}"));
  // Each row gives the shape wanted for style_ttl and then for style_dp. A size of -1 accepts
  // anything and an empty shape accepts any tensor. 1x6 is refused although it also holds six
  // values, because the rank differs. In the last row the -1 matches, but the final 2 does not fit
  // 1, and the message prints the free size as "any".
  const struct {
    StyleShapes shapes;
    const char *fault; // nullptr: fits
  } cases[] = {
      {{{1, 2, 3}, {1, 1, 2}}, nullptr},
      {{{1, -1, 3}, {}}, nullptr}, // any size, and a model that does not say
      {{{1, 2, 4}, {1, 1, 2}}, "'style_ttl' has dims 1x2x3, but the model takes 1x2x4"},
      {{{1, 6}, {1, 1, 2}}, "'style_ttl' has dims 1x2x3, but the model takes 1x6"},
      {{{1, 2, 3}, {1, -1, 1}}, "'style_dp' has dims 1x1x2, but the model takes 1xanyx1"},
  };
  for (const auto &c : cases) {
    // A null fault marks a fit, which must pass without an exception; continue keeps it away from
    // the failure path below.
    if (c.fault == nullptr) {
      EXPECT_NO_THROW(check_style_shapes(style, c.shapes));
      continue;
    }
    try {
      check_style_shapes(style, c.shapes);
      ADD_FAILURE() << c.fault << ": fits";
    } catch (const VoiceStyleError &e) {
      // The whole text is compared, without the file prefix seen above, because check_style_shapes
      // is given no path.
      EXPECT_EQ(std::string(e.what()), c.fault);
    }
  }
}

TEST(VoiceStyleFile, MissingAndUnparsableFiles) {
  TempDir dir;
  const fs::path missing = dir.path() / "none.json";
  try {
    load_voice_style_from_json_file(missing);
    FAIL();
  } catch (const NotFoundError &e) {
    EXPECT_EQ(std::string(e.what()), "Voice style file not found: " + missing.string());
  }
  // A folder is not a voice file either and gets the same error kind as a missing path.
  EXPECT_THROW(load_voice_style_from_json_file(dir.path()), NotFoundError);

  const fs::path broken = dir.path() / "broken.json";
  // The text breaks off inside an array, so parsing fails before any format check. That case has
  // its own message, separate from the one for valid JSON with the wrong fields.
  test_support::write_file(broken, "{\"style_ttl\": [1, 2");
  try {
    load_voice_style_from_json_file(broken);
    FAIL();
  } catch (const ValueError &e) {
    EXPECT_EQ(std::string(e.what()), "Voice style file is malformed at " + broken.string() +
                                         ". Please check the file format.");
  }
}

TEST(BuiltInVoices, AreListedSortedByFileName) {
  const std::vector<std::string> expected = {"F1", "F2", "F3", "F4", "F5",
                                             "M1", "M2", "M3", "M4", "M5"};
  EXPECT_EQ(list_available_voice_style_names(small_model_dir()), expected);
  const auto paths = list_available_voice_style_paths(small_model_dir());
  ASSERT_EQ(paths.size(), expected.size());
  EXPECT_EQ(paths.front(), small_model_dir() / "voice_styles" / "F1.json");

  TempDir dir;
  // The name ends in .json, so this entry can be left out only by checking that it is a regular
  // file.
  fs::create_directories(dir.path() / "voice_styles" / "sub.json"); // a folder, not a voice
  // notes.txt has the wrong extension and .json has no name before the dot, so neither may be
  // listed. The contents are bare {} objects, which are not valid voices: listing goes by file
  // name and does not read the files.
  for (const char *name : {"b.json", "B.json", "a.json", "notes.txt", ".json"}) {
    test_support::write_file(dir.path() / "voice_styles" / name, "{}");
  }
  // The order is by byte value, which puts the capital B before the lower-case a and b.
  EXPECT_EQ(list_available_voice_style_names(dir.path()),
            (std::vector<std::string>{"B", "a", "b"}));
}

TEST(BuiltInVoices, MissingFolderIsNotFound) {
  TempDir dir;
  try {
    list_available_voice_style_names(dir.path());
    FAIL();
  } catch (const NotFoundError &e) {
    // The message names the voice_styles folder, not the model directory that was passed in.
    const std::string folder = (dir.path() / "voice_styles").string();
    EXPECT_EQ(std::string(e.what()), "Voice styles directory not found at " + folder +
                                         ". Please ensure the model is properly downloaded.");
  }
}

TEST(BuiltInVoices, LoadByNameAndUnknownNamesListTheVoices) {
  const Style m1 = load_voice_style_from_name(small_model_dir(), "M1");
  // These are the real tensor sizes of the small model's voices, in contrast to the tiny ones
  // written by the tests above.
  EXPECT_EQ(m1.ttl().shape, (std::vector<std::int64_t>{1, 16, 64}));
  EXPECT_EQ(m1.dp().shape, (std::vector<std::int64_t>{1, 8, 16}));

  // "voice_styles/../voice_styles/M1" would find a real file: a separator never names a voice.
  for (const std::string name : {"X9", "../voice_styles/M1", "../x", "sub/M1", "m1"}) {
    // X9 simply does not exist, and m1 shows that case matters. The other names contain a
    // separator and must be refused even where the path would lead to a file.
    try {
      load_voice_style_from_name(small_model_dir(), name);
      ADD_FAILURE() << name << " was found";
    } catch (const NotFoundError &e) {
      // The name is quoted back unchanged and followed by the full sorted list, so the caller can
      // see what to pick.
      EXPECT_EQ(std::string(e.what()),
                "Voice style '" + name +
                    "' not found. Available voice styles: F1, F2, F3, F4, F5, M1, M2, M3, M4, M5");
    }
  }
}

} // namespace
} // namespace sorrely
