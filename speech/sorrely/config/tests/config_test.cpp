/*
 * Checks the model catalogue, the choice and creation of the cache directory, the test for a
 * complete model folder, and the parsing of integer settings. Most tests run a table of cases
 * through one function and compare the result, the log text or the thrown error. Settings are
 * passed through environment variables set on a ScopedEnv, and messages are read from a
 * LogCapture, which has to exist before the call whose output is checked. File system tests work
 * below a TempDir.
 */
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sorrely/base/errors.h"
#include "sorrely/config/config.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using tessra::test::ScopedEnv;
using tessra::test::TempDir;
using test_support::LogCapture;

TEST(Catalogue, RowsFollowAvailableModelsWithDistinctPinnedCommits) {
  // Fatal on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(MODEL_CONFIGS.size(), AVAILABLE_MODELS.size());
  std::set<std::string> revisions;
  for (std::size_t i = 0; i < MODEL_CONFIGS.size(); ++i) {
    EXPECT_EQ(MODEL_CONFIGS[i].name, AVAILABLE_MODELS[i]);
    // Forty lower-case hex digits are a full commit hash; a branch or tag name such as "main"
    // would not match.
    EXPECT_TRUE(std::regex_match(MODEL_CONFIGS[i].revision, std::regex("[0-9a-f]{40}")));
    revisions.insert(MODEL_CONFIGS[i].revision);
  }
  // A set drops duplicates, so equal sizes mean that no two models share a revision.
  EXPECT_EQ(revisions.size(), MODEL_CONFIGS.size());
  EXPECT_FALSE(is_multilingual_model("sorrely"));
  EXPECT_TRUE(is_multilingual_model("sorrely-2"));
  EXPECT_TRUE(is_multilingual_model("sorrely-3"));
  EXPECT_EQ(get_model_repo("sorrely-2"), "Quillmere/sorrely-2");
  EXPECT_EQ(get_model_revision("sorrely"), MODEL_CONFIGS[0].revision);
}

TEST(Catalogue, LanguagesAreTheSupportedCodesThenTheNeutralOne) {
  // 31 supported codes plus "na". Fatal, since the next lines take end() - 1 and back().
  ASSERT_EQ(AVAILABLE_LANGUAGES.size(), 32u);
  // Comparing vectors also fixes the order, not just the members.
  EXPECT_EQ(std::vector<std::string>(AVAILABLE_LANGUAGES.begin(), AVAILABLE_LANGUAGES.end() - 1),
            SUPPORTED_LANGUAGES);
  EXPECT_EQ(AVAILABLE_LANGUAGES.back(), "na");
  EXPECT_EQ(std::set<std::string>(AVAILABLE_LANGUAGES.begin(), AVAILABLE_LANGUAGES.end()).size(),
            32u);
}

TEST(Catalogue, EveryLookupRejectsAnUnknownModelWithTheListOfModels) {
  // Wrapped in functions so that the four lookups, which return different types, share one check
  // of the error.
  const std::function<void()> lookups[] = {
      [] { (void)get_model_config("sorrely-4"); },
      [] { (void)get_model_repo("sorrely-4"); },
      [] { (void)get_model_revision("sorrely-4"); },
      [] { (void)is_multilingual_model("sorrely-4"); },
  };
  for (const auto &lookup : lookups) {
    try {
      lookup();
      ADD_FAILURE() << "no error";
    } catch (const ValueError &e) {
      // The whole text is compared, so adding a model to the catalogue means changing this message
      // as well.
      EXPECT_STREQ(e.what(),
                   "Invalid model: 'sorrely-4'. Available models: sorrely, sorrely-2, sorrely-3");
    }
  }
}

TEST(CacheDir, ResolutionFollowsSorrelyCacheDirOrTheHomeCache) {
  ScopedEnv env;
  env.set("HOME", "/home/tester");
  // In cache_env, {} leaves the variable unset and "" sets it to nothing; both fall back to the
  // folder under HOME. A "~" is expanded at the start only, so "rel/~x" stays as it is. The three
  // "~/models" rows show that a set variable gives every model the same folder.
  struct Case {
    std::optional<std::string> cache_env;
    std::string model;
    std::string expected;
  } cases[] = {
      {{}, "sorrely-3", "/home/tester/.cache/sorrely3"},
      {{}, "sorrely-2", "/home/tester/.cache/sorrely2"},
      {{}, "sorrely", "/home/tester/.cache/sorrely"},
      {"", "sorrely-3", "/home/tester/.cache/sorrely3"},
      {"~/models", "sorrely", "/home/tester/models"},
      {"~/models", "sorrely-2", "/home/tester/models"},
      {"~/models", "sorrely-3", "/home/tester/models"},
      {"~", "sorrely-3", "/home/tester"},
      {"/srv/voices", "sorrely-3", "/srv/voices"},
      {"rel/~x", "sorrely-3", "rel/~x"},
      // With the variable set the name is not looked up at all.
      {"/srv/voices", "not-a-model", "/srv/voices"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cache_env.value_or("<unset>") + " " + c.model);
    env.set("SORRELY_CACHE_DIR", c.cache_env);
    EXPECT_EQ(get_model_cache_dir(c.model), fs::path(c.expected));
  }
  // Without the variable the folder depends on the model, so the unknown name that passed in the
  // table is now an error.
  env.set("SORRELY_CACHE_DIR", std::nullopt);
  EXPECT_THROW((void)get_model_cache_dir("not-a-model"), ValueError);
}

TEST(CacheDir, GetCacheDirCreatesTheDirectoryAndReadsTheVariableEachTime) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", tmp.path().string());
  env.set("SORRELY_CACHE_DIR", std::nullopt);
  LogCapture logs;
  // Called without a model, it uses the folder of sorrely-3.
  EXPECT_EQ(get_cache_dir(), tmp.path() / ".cache/sorrely3");
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".cache/sorrely3"));
  EXPECT_NE(logs.text().find("Using cache directory: " + (tmp.path() / ".cache/sorrely3").string()),
            std::string::npos);

  // Changed within the same test: a value remembered from the first call would give the old
  // folder. None of the three levels exists yet, so parents must be created too.
  env.set("SORRELY_CACHE_DIR", "~/a/b/c");
  EXPECT_EQ(get_cache_dir("sorrely-2"), tmp.path() / "a/b/c");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/c"));
  EXPECT_EQ(get_cache_dir("sorrely-2"), tmp.path() / "a/b/c"); // existing: no error
}

TEST(CacheDir, GetCacheDirFailsWithAnEngineErrorWhenTheFolderCannotBeMade) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the directory fails
  // whatever rights the user running the test has.
  std::ofstream(tmp.path() / "plain-file") << "x";
  ScopedEnv env;
  env.set("SORRELY_CACHE_DIR", (tmp.path() / "plain-file" / "models").string());
  // Expects the project's own error type; a bare std::filesystem exception would not pass.
  EXPECT_THROW((void)get_cache_dir(), Error);
}

TEST(Completeness, FourOnnxFilesMakeADirectoryComplete) {
  const auto &all = get_all_onnx_module_relative_paths();
  ASSERT_EQ(all, (std::vector<std::string>{"onnx/duration_predictor.onnx", "onnx/text_encoder.onnx",
                                           "onnx/vector_estimator.onnx", "onnx/vocoder.onnx"}));
  // Runs one step past the last index: with four files, 0 to 3 each leave one file out, and 4
  // leaves out none and is the complete case.
  for (std::size_t missing = 0; missing <= all.size(); ++missing) {
    SCOPED_TRACE(missing);
    TempDir tmp;
    fs::create_directories(tmp.path() / "onnx");
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i != missing)
        std::ofstream(tmp.path() / all[i]) << "x";
    }
    // Made anew in each round, so the message of an earlier round cannot satisfy the check.
    LogCapture logs;
    // No tts.json, indexer or voice styles: they are not part of the test.
    EXPECT_EQ(has_all_onnx_modules(tmp.path()), missing == all.size());
    if (missing < all.size()) {
      // The brackets are part of the match, so the list must name the one absent file and nothing
      // else.
      EXPECT_NE(logs.text().find("Missing ONNX files: ['" + all[missing] + "']"), std::string::npos)
          << logs.text();
    }
  }
  // A folder that does not exist is incomplete, not an error.
  EXPECT_FALSE(has_all_onnx_modules("/nonexistent/model/dir"));
}

TEST(ParseEnvInt, ParsesDecimalIntegersAndWarnsOnAnythingElse) {
  // An unset value gives the default silently, while an empty one gives it with a warning. Row "0"
  // with default 5 must give 0, so zero is not taken for "no value". 99999999999 is beyond the
  // largest 32-bit int, 2147483647, and is refused, not cut down.
  struct Case {
    std::optional<std::string> value;
    std::optional<int> default_value;
    std::optional<int> expected;
    const char *warning; // nullptr: no warning
  } cases[] = {
      {{}, {}, {}, nullptr},
      {{}, 3, 3, nullptr},
      {" 4 ", {}, 4, nullptr},
      {"\t12\n", {}, 12, nullptr},
      {"-2", {}, -2, nullptr},
      {"+7", {}, 7, nullptr},
      {"0", 5, 0, nullptr},
      {"abc", {}, {}, "Invalid value for SORRELY_TEST_INT: 'abc'. Using default: None"},
      {"", {}, {}, "Invalid value for SORRELY_TEST_INT: ''. Using default: None"},
      {"4.5", 2, 2, "Invalid value for SORRELY_TEST_INT: '4.5'. Using default: 2"},
      {"4 4", {}, {}, "Invalid value for SORRELY_TEST_INT: '4 4'"},
      {"-", {}, {}, "Invalid value for SORRELY_TEST_INT: '-'"},
      {"99999999999", {}, {}, "Invalid value for SORRELY_TEST_INT: '99999999999'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("SORRELY_TEST_INT", c.value);
    LogCapture logs;
    EXPECT_EQ(parse_env_int("SORRELY_TEST_INT", c.default_value), c.expected);
    if (c.warning) {
      // The prefix also checks the level at which the message is logged.
      EXPECT_NE(logs.text().find(std::string("warning: ") + c.warning), std::string::npos)
          << logs.text();
    } else {
      // The log must be empty altogether, so a valid value may not cause a message of any kind.
      EXPECT_EQ(logs.text(), "");
    }
  }
}

TEST(ThreadCount, AcceptsCountsOfZeroOrMoreAndNamesEverythingElseInAWarning) {
  // 2147483648 is one more than an int can hold. The last row has a line break and a control byte
  // in its text; the raw string expects them written out as \n and \x01, so that the warning stays
  // on one line.
  struct Case {
    std::optional<std::string> text;
    std::optional<int> expected;
    const char *warning; // nullptr: no warning
  } cases[] = {
      {{}, {}, nullptr},
      {" 4 ", 4, nullptr},
      {"0", 0, nullptr}, // ONNX Runtime's own choice, as with no value
      {"abc", {}, "Invalid value for SORRELY_X_THREADS: 'abc'. Using default: None"},
      {"", {}, "Invalid value for SORRELY_X_THREADS: ''. Using default: None"},
      {"-3", {}, "Invalid value for SORRELY_X_THREADS: '-3'. Using default: None"},
      {"2147483648", {}, "Invalid value for SORRELY_X_THREADS: '2147483648'. Using default: None"},
      {std::string("4\n\x01", 3), {}, R"(Invalid value for SORRELY_X_THREADS: '4\n\x01'.)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    // Takes the text directly and returns the warning instead of logging it, so neither the
    // environment nor a log capture is needed.
    const auto setting = parse_thread_count("SORRELY_X_THREADS", c.text);
    EXPECT_EQ(setting.value, c.expected);
    if (c.warning) {
      ASSERT_TRUE(setting.warning.has_value());
      // rfind with position 0 tests for a prefix, so a row may give just the start of the message.
      EXPECT_EQ(setting.warning->rfind(c.warning, 0), 0u) << *setting.warning;
    } else {
      EXPECT_EQ(setting.warning, std::nullopt);
    }
  }
}

} // namespace
} // namespace sorrely
