/*
 * Exercises the functions that keep voice styles as JSON files, called directly and without a
 * server. A raw name passes through sanitize_name, save writes the payload under the trimmed name,
 * scan maps file stems back to paths, and default_custom_styles_dir picks the directory from the
 * environment. Tests that touch the disk work in a TempDir of their own, so files from one cannot
 * affect another.
 */
#include "sorrely/server/api/styles_store.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using tessra::test::ScopedEnv;
using tessra::test::TempDir;

// The caller tells save which names are reserved, so two are enough to test the conflict.
const std::vector<std::string> kBuiltins = {"F1", "M1"};

// ordered_json keeps members in the order they were parsed, where plain json would sort them by
// key. The counts fit the dims (1 * 1 * 2 = 2 values and 1 value), and "note" is an extra member
// that must survive saving.
nlohmann::ordered_json valid_payload() {
  return nlohmann::ordered_json::parse(
      R"({"style_ttl": {"dims": [1, 1, 2], "data": [0.5, -0.25]},
          "style_dp": {"dims": [1, 1, 1], "data": [1]}, "note": "kept"})");
}

// Binary mode keeps the bytes as stored, so they can be compared with dump(). A file that cannot
// be opened reads as an empty string.
std::string read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SanitizeName, AcceptsTrimmedAsciiNamesUpToSixtyFourCharacters) {
  EXPECT_EQ(sanitize_name("  calm-2  "), "calm-2");
  EXPECT_EQ(sanitize_name("A_b-9"), "A_b-9");
  EXPECT_EQ(sanitize_name(std::string(64, 'x')), std::string(64, 'x'));
  // The bytes are UTF-8 for the no-break space U+00A0 and the ideographic space U+3000.
  EXPECT_EQ(sanitize_name("\xc2\xa0nbsp\xe3\x80\x80"), "nbsp"); // Unicode white space trims too
}

TEST(SanitizeName, RefusesEverythingElseNamingTheTrimmedName) {
  const struct {
    std::optional<std::string> in;
    // The name as the message quotes it, after trimming. An absent name shows as an empty one, and
    // a name with an apostrophe switches to double quotes.
    std::string shown;
  } cases[] = {{"calm 2", "'calm 2'"},
               {"calm.2", "'calm.2'"},
               {"\xc3\x84\xc3\x96", "'\xc3\x84\xc3\x96'"},
               {"", "''"},
               {std::nullopt, "''"},
               {"   ", "''"},
               {std::string(65, 'x'), "'" + std::string(65, 'x') + "'"},
               {"../evil", "'../evil'"},
               {"a/b", "'a/b'"},
               {"..", "'..'"},
               {" it's ", "\"it's\""}};
  for (const auto &c : cases) {
    // An exception of another type is not caught here and fails the test by itself.
    try {
      sanitize_name(c.in);
      ADD_FAILURE() << "accepted " << c.in.value_or("<none>");
    } catch (const InvalidStyleName &e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid style name " + c.shown + ": must match [A-Za-z0-9_-]{1,64}");
    }
  }
}

TEST(SaveStyle, WritesThePayloadAsItCameUnderTheTrimmedName) {
  TempDir dir;
  const fs::path styles = dir.path() / "a" / "b"; // parents are created
  const fs::path stored = save(styles, "  calm-2 ", valid_payload(), kBuiltins);
  EXPECT_EQ(stored, styles / "calm-2.json");
  EXPECT_EQ(read(stored), valid_payload().dump()); // members in the payload's order
  EXPECT_FALSE(fs::exists(styles / "calm-2.json.tmp"));
}

// Several cases break two rules at once, so the error that comes out shows which check runs first.
// "taken" with a bad payload reports the payload and not the conflict. " F1 " is trimmed before
// the built-in check, and overwrite does not free a built-in name.
TEST(SaveStyle, ChecksNameThenBuiltinThenPayloadThenExistingInThatOrder) {
  TempDir dir;
  save(dir.path(), "taken", valid_payload());
  // Lacks the data of style_ttl and the whole of style_dp.
  const nlohmann::ordered_json bad_payload = {{"style_ttl", {{"dims", {1}}}}};
  const struct {
    std::string name;
    nlohmann::ordered_json payload;
    bool overwrite;
    std::string message;
    int kind; // 0 invalid name, 1 built-in conflict, 2 payload, 3 existing conflict
  } cases[] = {
      {"bad name", bad_payload, true,
       "Invalid style name 'bad name': must match [A-Za-z0-9_-]{1,64}", 0},
      {"M1", bad_payload, true, "Name 'M1' is a built-in voice and cannot be overwritten", 1},
      {" F1 ", valid_payload(), true, "Name 'F1' is a built-in voice and cannot be overwritten", 1},
      {"taken", bad_payload, false, "voice style JSON is missing required keys/fields", 2},
      {"new", nlohmann::ordered_json::array({1, 2}), false,
       "voice style JSON is missing required keys/fields", 2},
      {"taken", valid_payload(), false, "Style 'taken' already exists", 3},
  };
  for (const auto &c : cases) {
    try {
      save(dir.path(), c.name, c.payload, kBuiltins, c.overwrite);
      ADD_FAILURE() << "saved " << c.name;
    } catch (const InvalidStyleName &e) {
      EXPECT_EQ(c.kind, 0) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const StyleNameConflict &e) {
      // Both conflicts share one exception type, and builtin() tells them apart.
      EXPECT_EQ(c.kind, e.builtin() ? 1 : 3) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const ValueError &e) {
      EXPECT_EQ(c.kind, 2) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // "new" failed on its payload, so it must not leave a file.
  EXPECT_FALSE(fs::exists(dir.path() / "new.json"));
}

TEST(SaveStyle, BuiltinNamesCompareCaseSensitively) {
  TempDir dir;
  EXPECT_EQ(save(dir.path(), "m1", valid_payload(), kBuiltins), dir.path() / "m1.json");
}

TEST(SaveStyle, OverwriteReplacesTheWholeFileAndWithoutItTheFileStaysUnchanged) {
  TempDir dir;
  save(dir.path(), "voice", valid_payload());
  const std::string before = read(dir.path() / "voice.json");
  auto changed = valid_payload();
  changed["style_dp"]["data"] = {2};
  EXPECT_THROW(save(dir.path(), "voice", changed), StyleNameConflict);
  EXPECT_EQ(read(dir.path() / "voice.json"), before);
  // The empty list means no reserved names, which leaves overwrite as the only difference from the
  // refused call above.
  save(dir.path(), "voice", changed, {}, true);
  EXPECT_EQ(read(dir.path() / "voice.json"), changed.dump());
}

TEST(SaveStyle, AFileSystemFailureThrowsAndLeavesNoStyleBehind) {
  TempDir dir;
  // The styles "directory" is a file.
  write(dir.path() / "plain-file", "x");
  EXPECT_THROW(save(dir.path() / "plain-file", "voice", valid_payload()), fs::filesystem_error);
  // The temporary file cannot be created.
  fs::create_directories(dir.path() / "styles" / "voice.json.tmp");
  // A directory already holds the name voice.json.tmp, so it cannot be opened for writing. The
  // case works only while save uses that temporary name.
  EXPECT_THROW(save(dir.path() / "styles", "voice", valid_payload()), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "styles" / "voice.json"));
}

TEST(ScanStyles, OffersValidFilesByStemAndSkipsTheRest) {
  TempDir dir;
  const auto &d = dir.path();
  write(d / "good.json", valid_payload().dump());
  // sanitize_name would refuse the space, so save could not have made this file. Scanning does not
  // apply the rule for names.
  write(d / "by hand.json", valid_payload().dump()); // any name is offered
  write(d / "broken.json", "{not json");
  write(d / "invalid.json", R"({"style_ttl": {"dims": [1]}})");
  write(d / "array.json", "[1, 2]");
  // The content is valid, but the last extension is .tmp, so an unfinished save is not offered as
  // a voice.
  write(d / "left.json.tmp", valid_payload().dump());
  write(d / "notes.txt", valid_payload().dump());
  // The name ends in .json, so only a check of the file type can rule it out.
  fs::create_directory(d / "folder.json");
  const StyleMap found = scan(d);
  EXPECT_EQ(found, (StyleMap{{"by hand", d / "by hand.json"}, {"good", d / "good.json"}}));
}

TEST(ScanStyles, MissingDirectoryIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(scan(dir.path() / "absent").empty());
}

TEST(DefaultCustomStylesDir, EnvironmentOverridesEveryModelWithTildeExpanded) {
  TempDir home;
  // HOME points into the temporary directory, so the tilde expands to a path the test knows.
  ScopedEnv home_env("HOME", home.path().c_str());
  {
    ScopedEnv env("SORRELY_CUSTOM_STYLES_DIR", "~/styles");
    EXPECT_EQ(default_custom_styles_dir("sorrely"), home.path() / "styles");
    EXPECT_EQ(default_custom_styles_dir("sorrely-3"), home.path() / "styles");
  }
  // An empty value counts as not set, so the lookup falls through to the cache directory.
  ScopedEnv unset_styles("SORRELY_CUSTOM_STYLES_DIR", "");
  ScopedEnv cache("SORRELY_CACHE_DIR", (home.path() / "cache").c_str());
  EXPECT_EQ(default_custom_styles_dir("sorrely-2"), home.path() / "cache" / "custom_styles");
  EXPECT_TRUE(fs::is_directory(home.path() / "cache")); // the cache lookup creates it
  // Asking for the default path must not create the styles directory itself; save makes it when
  // needed.
  EXPECT_FALSE(fs::exists(home.path() / "cache" / "custom_styles"));
}

} // namespace
} // namespace sorrely::server
