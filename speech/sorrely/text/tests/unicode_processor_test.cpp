/*
 * Checks the way from text to model input: loading the indexer table, reporting characters without
 * an id, and building the padded id and mask tensors. Many tests share a fixture that writes a
 * small JSON table to a temporary directory and builds a processor from it; tests that need
 * another table write their own file. The real normalisation runs throughout, so expected ids and
 * lengths include the full stop and any language tags it adds.
 */
#include "sorrely/text/unicode_processor.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sorrely/base/errors.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;

// Ids are offset from the code points so that a test can tell a table lookup from a copied code
// point.
constexpr std::int64_t kIdOffset = 1000;

using tessra::test::TempDir;

// A small model table: printable ASCII and the combining acute accent (so "é" is speakable as
// "e" + U+0301), nothing else; 0x400 entries, so "€" lies beyond its end.
std::string tiny_indexer_json() {
  std::string json = "[";
  for (int cp = 0; cp < 0x400; ++cp) {
    const bool supported = (cp >= 0x20 && cp <= 0x7E) || cp == 0x301;
    // The comma goes before each entry but the first, since JSON allows no trailing comma. The
    // offset applies to supported entries alone; the others must be exactly -1 to mean "no id".
    json += (cp ? "," : "") + std::to_string(supported ? cp + kIdOffset : -1);
  }
  return json + "]";
}

class UnicodeProcessorTest : public ::testing::Test {
protected:
  // Must stay declared before processor: members are initialised in declaration order, and the
  // processor's initialiser writes its file through dir.
  TempDir dir;
  UnicodeProcessor processor{dir.write("unicode_indexer.json", tiny_indexer_json())};
};

// Mirrors the fixture table for supported characters only; for others the table holds -1, not this
// value.
std::int64_t id(char32_t c) { return static_cast<std::int64_t>(c) + kIdOffset; }

TEST_F(UnicodeProcessorTest, SupportedSetHoldsEveryEntryOtherThanMinusOne) {
  const auto &set = processor.supported_character_set();
  // 0x20 to 0x7E are 95 characters, and U+0301 is the one extra. The set is ordered, so its first
  // and last elements are the lowest and highest supported code points.
  EXPECT_EQ(set.size(), 95u + 1u);
  EXPECT_EQ(*set.begin(), U' ');
  EXPECT_EQ(*set.rbegin(), U'\u0301');
  EXPECT_FALSE(set.contains(U'\u0300'));
  EXPECT_EQ(processor.indexer().size(), 0x400u);
}

TEST_F(UnicodeProcessorTest, PreprocessReturnsTheNormalisedUtf8Text) {
  // The emoji is deleted, the space it leaves at the end is trimmed, and the full stop is added
  // after that.
  EXPECT_EQ(processor.preprocess_text("caf\u00E9 \U0001F600"), "cafe\u0301.");
  EXPECT_EQ(processor.preprocess_text("Hello", "en"), "<en>Hello.</en>");
  EXPECT_THROW(processor.preprocess_text("Hello", "english"), ValueError);
}

struct ValidationCase {
  const char *what;
  std::string text;
  // Also decides the expected flag: a row is valid exactly when this list is empty.
  std::vector<std::string> unsupported;
};

// Each character is normalised alone, so a deleted emoji turns into "." and passes because "." has
// an id. U+00FF splits into y and U+0308; the second part lies in the table with -1, so the typed
// character is reported.
TEST_F(UnicodeProcessorTest, ValidationReportsEachUnsupportedCharacterOnceAsTyped) {
  const ValidationCase cases[] = {
      {"empty", "", {}},
      {"plain ASCII", "Hello, world!", {}},
      {"decomposes into supported characters", "caf\u00E9", {}},
      {"deleted emoji and decorative symbols count as supported", "a\U0001F600\u2665\u00A9", {}},
      {"curly quotes map to ASCII", "\u201Cq\u201D \u2014 \u2018s\u2019", {}},
      {"beyond the table, repeated", "\u20AC5 \u20AC6 \u20AC", {"\u20AC"}},
      {"reported as typed, not as normalised",
       "\u00FF",
       {"\u00FF"}}, // y + U+0308, and U+0308 has no id
      {"sorted by code point", "\u4E2D b \u00FF a \u20AC \u00FF", {"\u00FF", "\u20AC", "\u4E2D"}},
      {"table entry -1", "tab\u0300", {"\u0300"}},
      {"control character kept by normalisation", "a\x01", {"\x01"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto [valid, unsupported] = processor.validate_text(c.text);
    EXPECT_EQ(valid, c.unsupported.empty());
    EXPECT_EQ(unsupported, c.unsupported);
  }
}

TEST_F(UnicodeProcessorTest, ValidatingAListJoinsTheTexts) {
  // U+20AC occurs in two of the texts but is listed once, and the order follows code points rather
  // than the order of the texts.
  EXPECT_EQ(processor.validate_text_list({"a\u20AC", "\u00FF", "\u20AC"}),
            (std::pair<bool, std::vector<std::string>>{false, {"\u00FF", "\u20AC"}}));
  EXPECT_EQ(processor.validate_text_list({}),
            (std::pair<bool, std::vector<std::string>>{true, {}}));
}

TEST(UnicodeProcessorValidation, DeletedCharactersNeedTheFullStop) {
  // Without an id for "." a deleted emoji normalises to "." alone and is therefore unspeakable.
  TempDir dir;
  std::string json = "[";
  for (int cp = 0; cp < 0x80; ++cp)
    json += (cp ? "," : "") + std::to_string(cp == '.' ? -1 : cp);
  UnicodeProcessor processor(dir.write("idx.json", json + "]"));
  // The letter has an id of its own, yet it normalises to "a.", so the missing full stop makes it
  // unsupported too.
  EXPECT_EQ(processor.validate_text("a\U0001F600").second,
            (std::vector<std::string>{"a", "\U0001F600"}));
}

TEST_F(UnicodeProcessorTest, IdsAndMaskOfABatch) {
  // "ab." has 3 code points and "abcd." has 5, so T is 5 and the first row gets two padding
  // positions. The smallest id in this table is 1032, so a padding 0 cannot be mistaken for a
  // character.
  const auto [ids, mask] = processor({"ab", "abcd"});
  ASSERT_EQ(ids.shape, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(ids.data, (std::vector<std::int64_t>{id('a'), id('b'), id('.'), 0, 0, //
                                                 id('a'), id('b'), id('c'), id('d'), id('.')}));
  ASSERT_EQ(mask.shape, (std::vector<std::int64_t>{2, 1, 5}));
  EXPECT_EQ(mask.data, (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
}

TEST_F(UnicodeProcessorTest, IdsCountCodePointsAndLanguageTags) {
  const auto [ids, mask] = processor({"\u00E9", "x"}, "en");
  // "<en>e\u0301.</en>" is 12 code points, "<en>x.</en>" 11.
  ASSERT_EQ(ids.shape, (std::vector<std::int64_t>{2, 12}));
  // "<en>" fills positions 0 to 3, so the letter is at 4, its accent at 5, the full stop at 6 and
  // "</en>" at 7 to 11. The second row starts at 12 and ends at its own position 10, leaving
  // position 11 as padding.
  EXPECT_EQ(ids.data[4], id('e'));
  EXPECT_EQ(ids.data[5], id(U'\u0301'));
  EXPECT_EQ(ids.data[11], id('>'));
  EXPECT_EQ(ids.data[12 + 10], id('>'));
  EXPECT_EQ(ids.data[12 + 11], 0);
  EXPECT_EQ(mask.data[12 + 10], 1.0f);
  EXPECT_EQ(mask.data[12 + 11], 0.0f);
}

TEST_F(UnicodeProcessorTest, IdsCopyTableEntriesWithoutValidating) {
  // U+10041 wraps to U+0041 ("A"); U+20AC lies beyond the table; U+0300 has the entry -1.
  const auto [ids, mask] = processor({"\U00010041\u20AC\u0300"});
  // Three characters plus the full stop. Only this lookup wraps: validate_text compares the whole
  // code point with the table size and would report U+10041 as unsupported.
  ASSERT_EQ(ids.shape, (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(ids.data, (std::vector<std::int64_t>{id('A'), -1, -1, id('.')}));
}

TEST_F(UnicodeProcessorTest, EmptyBatchGivesEmptyTensors) {
  // With no texts the width is 0, but the tensors keep their two and three dimensions.
  const auto [ids, mask] = processor({});
  EXPECT_EQ(ids.shape, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(mask.shape, (std::vector<std::int64_t>{0, 1, 0}));
}

TEST_F(UnicodeProcessorTest, IllFormedUtf8IsRefusedByEveryEntryPoint) {
  // C3 opens a two-byte sequence, and "(" is not a continuation byte.
  const std::string bad = "ok \xC3(";
  EXPECT_THROW(processor.preprocess_text(bad), ValueError);
  EXPECT_THROW(processor.validate_text(bad), ValueError);
  EXPECT_THROW(processor.validate_text_list({"fine", bad}), ValueError);
  EXPECT_THROW(processor({"fine", bad}), ValueError);
  // A character split across two texts is ill-formed in each of them.
  EXPECT_THROW(processor({"\xE2\x82", "\xAC"}), ValueError);
}

struct LoadErrorCase {
  const char *what;
  std::string content;
  std::string message; // "{path}" stands for the file's path
};

TEST(UnicodeProcessorLoad, RefusesBadIndexerFiles) {
  TempDir dir;
  const LoadErrorCase cases[] = {
      {"not JSON", "[1, 2,",
       "Unicode indexer file is malformed at {path}. Please re-download the model."},
      {"empty file", "",
       "Unicode indexer file is malformed at {path}. Please re-download the model."},
      {"object", "{\"a\": 1}", "Unicode indexer must be a list, got object"},
      {"string", "\"abc\"", "Unicode indexer must be a list, got string"},
      {"number", "42", "Unicode indexer must be a list, got number"},
      {"null", "null", "Unicode indexer must be a list, got null"},
      {"empty array", "[]", "Unicode indexer is empty"},
      {"string entry", "[1, \"2\"]", "Unicode indexer entry 1 must be an integer, got \"2\""},
      {"fraction entry", "[1.5]", "Unicode indexer entry 0 must be an integer, got 1.5"},
      {"too large entry", "[9223372036854775808]",
       "Unicode indexer entry 0 must be an integer, got 9223372036854775808"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.write("indexer.json", c.content);
    std::string expected = c.message;
    // Rows whose message has no placeholder are compared as written; 6 is the length of "{path}".
    if (auto at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, path.string());
    }
    try {
      UnicodeProcessor processor(path);
      ADD_FAILURE() << "loaded a bad indexer";
    } catch (const ValueError &e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(UnicodeProcessorLoad, MissingFileIsNotFound) {
  TempDir dir;
  // The second path exists but is a directory, which the loader reports just like an absent file.
  for (const fs::path &path : {dir.path() / "absent.json", dir.path()}) {
    try {
      UnicodeProcessor processor(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const NotFoundError &e) {
      EXPECT_EQ(std::string(e.what()), "Unicode indexer file not found at " + path.string() +
                                           ". Please ensure the model is properly downloaded.");
    }
  }
}

TEST(UnicodeProcessorLoad, AcceptsExtremeButIntegerEntries) {
  TempDir dir;
  UnicodeProcessor processor(dir.write("idx.json", "[-1, 0, -9223372036854775808, 7]"));
  // Only -1 means "no id": the id 0 and the lowest 64-bit integer both count as supported, so just
  // position 0 drops out.
  EXPECT_EQ(processor.supported_character_set(), (std::set<char32_t>{1, 2, 3}));
}

struct MaskCase {
  std::vector<std::int64_t> lengths;
  // 0 makes length_to_mask use the greatest length, so {3, 5} gives rows of 5.
  std::int64_t width;
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

TEST(LengthToMask, OnesBelowEachLength) {
  const MaskCase cases[] = {
      {{3, 5}, 0, {2, 1, 5}, {1, 1, 1, 0, 0, 1, 1, 1, 1, 1}},
      {{2, 0}, 4, {2, 1, 4}, {1, 1, 0, 0, 0, 0, 0, 0}},
      {{4}, 2, {1, 1, 2}, {1, 1}}, // a narrower width cuts the rows
      {{0, 0}, 0, {2, 1, 0}, {}},
      {{}, 0, {0, 1, 0}, {}},
  };
  for (const auto &c : cases) {
    const FloatTensor mask = length_to_mask(c.lengths, c.width);
    EXPECT_EQ(mask.shape, c.shape);
    EXPECT_EQ(mask.data, c.data);
  }
  // A negative length is refused even when another row is valid, and a negative width is refused
  // rather than treated like 0.
  EXPECT_THROW(length_to_mask({2, -1}), ValueError);
  EXPECT_THROW(length_to_mask({2}, -3), ValueError);
}

} // namespace
} // namespace sorrely
