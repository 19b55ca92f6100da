/*
 * Checks the text normalisation steps one at a time and then the whole normalize pipeline,
 * comparing exact results. Many tests feed tables of UTF-8 rows through run_cases, which decodes
 * the input, runs one step on code points and encodes the result; others call a step on UTF-32
 * strings directly, so that inputs can be built from numeric code points. utf8proc serves as an
 * independent reference for the compatibility decomposition. The pipeline test at the end pins the
 * order of the steps, since several of its results depend on which step runs first.
 */
#include "sorrely/text/normalize.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <utf8proc.h>

#include "sorrely/base/errors.h"
#include "sorrely/text/utf8.h"

namespace sorrely::text {
namespace {

using Step = std::u32string (*)(std::u32string_view);

// The steps take a view of UTF-32 text. The decoded temporary lives until the end of the full
// expression, so the view stays valid while the step runs.
std::string apply(Step step, const std::string &in) { return utf8::encode(step(utf8::decode(in))); }

struct StepCase {
  const char *what;
  Step step;
  std::string in;
  std::string out;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the trace adds the row's label to
// the failure message, which would otherwise show just the two strings.
void run_cases(std::initializer_list<StepCase> cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply(c.step, c.in), c.out);
  }
}

// Reference NFKD from utf8proc's own whole-string routine.
std::string reference_nfkd(const std::string &in) {
  // utf8proc_NFKD allocates its result with malloc and leaves it to the caller, hence the
  // std::free deleter. It reads up to the first NUL byte, so a reference text must not contain
  // U+0000.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> out(
      utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t *>(in.c_str())), &std::free);
  return reinterpret_cast<const char *>(out.get());
}

TEST(NormalizeSteps, UnicodeNfkd) {
  run_cases({
      {"precomposed letter splits", normalize_unicode, "caf\u00E9", "cafe\u0301"},
      {"ligature", normalize_unicode, "\uFB01ne", "fine"},
      {"full-width forms", normalize_unicode, "\uFF21\uFF11", "A1"},
      {"ellipsis", normalize_unicode, "wait\u2026", "wait..."},
      {"Hangul syllable to jamo", normalize_unicode, "\uD55C", "\u1112\u1161\u11AB"},
      {"non-breaking hyphen", normalize_unicode, "a\u2011b", "a\u2010b"},
      {"macron", normalize_unicode, "\u00AF", " \u0304"},
      {"acute accent", normalize_unicode, "\u00B4", " \u0301"},
      {"marks put in canonical order", normalize_unicode, "a\u0301\u0316", "a\u0316\u0301"},
      {"equal classes keep their order", normalize_unicode, "a\u0301\u0300", "a\u0301\u0300"},
  });
}

TEST(NormalizeSteps, NfkdAgreesWithUtf8procOnMixedText) {
  // The marks after x have classes 240, 230, 220 and 216, so canonical order reverses them
  // completely. U+AC00 and U+D7A3 are the first and last Hangul syllables: one splits into two
  // jamo, the other into three. The last text puts its marks behind 200 letters, so the reordering
  // happens far from the start of the string.
  const std::string texts[] = {
      "\u1E9B\u0323 \u00C5\u212B \uFB03 \u2460 \u00BD \u3392 x\u0345\u0301\u0323\u031B",
      "\u0FB3\u0F71\u0F80 \u0F77 \uAC00\uD7A3 \u1100\u1161\u11A8",
      std::string(200, 'a') + "\u0301\u0316\u0301\u0316\u0327\u0345\u0300",
  };
  for (const auto &t : texts)
    EXPECT_EQ(apply(normalize_unicode, t), reference_nfkd(t)) << t;
}

TEST(NormalizeSteps, NfkdReordersLongRunsOfMarks) {
  // Alternating classes 230/220 force a full reordering of one 200000-mark run; pairwise
  // bubbling (about 8 s for 60000 marks) would take minutes here, beyond the ctest timeout.
  constexpr int kPairs = 100000;
  std::u32string marks = U"a";
  for (int i = 0; i < kPairs; ++i)
    marks += U"\u0301\u0316";
  const std::u32string out = normalize_unicode(marks);
  // Fatal on purpose: the indexed checks below would read out of bounds if the step lost any
  // marks.
  ASSERT_EQ(out.size(), marks.size());
  // Sorting by class puts the letter at 0, the class 220 marks at 1 to 100000 and the class 230
  // marks at 100001 to 200000. The checks sit on the edges of those two blocks.
  EXPECT_EQ(out[1], U'\u0316');
  EXPECT_EQ(out[kPairs], U'\u0316');
  EXPECT_EQ(out[kPairs + 1], U'\u0301');
  EXPECT_EQ(out.back(), U'\u0301');
}

TEST(NormalizeSteps, EmojiRangesAreDeletedBothEndsIncluded) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x1F600, 0x1F64F}, {0x1F300, 0x1F5FF}, {0x1F680, 0x1F6FF}, {0x1F700, 0x1F77F},
      {0x1F780, 0x1F7FF}, {0x1F800, 0x1F8FF}, {0x1F900, 0x1F9FF}, {0x1FA00, 0x1FA6F},
      {0x1FA70, 0x1FAFF}, {0x2600, 0x26FF},   {0x2700, 0x27BF},   {0x1F1E6, 0x1F1FF}};
  for (auto [from, to] : ranges) {
    // Both ends of the range must vanish, and the doubled end shows that adjacent matches are
    // removed as well.
    const std::u32string in = {U'x', from, U'y', to, to, U'z'};
    // The cast is needed because C++20 deletes the insertion of char32_t into a char stream.
    EXPECT_EQ(remove_emojis(in), U"xyz") << std::hex << static_cast<std::uint32_t>(from);
  }
  // These lie outside the ranges, mostly by a single code point: U+25FF comes just before 0x2600,
  // U+27C0 just after 0x27BF, and U+1FB00 just after 0x1FAFF.
  const std::u32string neighbours = {0x25FF, 0x27C0, 0x1F1E5, 0x1F2FF, 0x1FB00, 0x2B50};
  EXPECT_EQ(remove_emojis(neighbours), neighbours);
}

// These rows hold for the step called alone. In the pipeline, decomposition comes first and has
// already turned U+2011 into U+2010, which this table leaves as it is, and U+00AF and U+00B4 into
// a space plus a combining mark.
TEST(NormalizeSteps, SymbolTableRows) {
  const std::pair<char32_t, char32_t> rows[] = {
      {0x2013, '-'}, {0x2011, '-'},  {0x2014, '-'},  {0x00AF, ' '},  {0x005F, ' '},  {0x201C, '"'},
      {0x201D, '"'}, {0x2018, '\''}, {0x2019, '\''}, {0x00B4, '\''}, {0x0060, '\''}, {0x005B, ' '},
      {0x005D, ' '}, {0x007C, ' '},  {0x002F, ' '},  {0x0023, ' '},  {0x2192, ' '},  {0x2190, ' '}};
  for (auto [from, to] : rows) {
    // The symbol appears twice so that replacing just the first occurrence would fail.
    const std::u32string in = {U'a', from, U'b', from};
    const std::u32string out = {U'a', to, U'b', to};
    EXPECT_EQ(normalize_symbols(in), out) << std::hex << static_cast<std::uint32_t>(from);
  }
  EXPECT_EQ(normalize_symbols(U"\u2010 \u2212 ( ) { } < >"), U"\u2010 \u2212 ( ) { } < >");
}

// Some results look unfinished because a step is tested without its successors: "e.g.," becomes
// "for example, " with its own trailing space, so two spaces remain here until clean_whitespace
// collapses them.
TEST(NormalizeSteps, SpecialCharsExpressionsPunctuationQuotes) {
  run_cases({
      {"decorative symbols", remove_special_chars, "a\u2665b\u2606c\u2661d\u00A9e\\f", "abcdef"},
      {"other symbols stay", remove_special_chars, "\u00AE\u2122\u2664", "\u00AE\u2122\u2664"},
      {"at sign", expand_abbreviations, "x@y@z", "x at y at z"},
      {"e.g.,", expand_abbreviations, "e.g., this", "for example,  this"},
      {"i.e.,", expand_abbreviations, "one, i.e., two", "one, that is,  two"},
      {"case matters", expand_abbreviations, "E.g., I.E., e.g. i.e.", "E.g., I.E., e.g. i.e."},
      {"space before marks", fix_punctuation_spacing, "Hello , world ! ok ? a ; b : c .",
       "Hello, world! ok? a; b: c."},
      {"one space per occurrence", fix_punctuation_spacing, "a  , b", "a , b"},
      {"apostrophe", fix_punctuation_spacing, "I said 'no'", "I said'no'"},
      {"other white space is no space", fix_punctuation_spacing, "a\t, b\u00A0.", "a\t, b\u00A0."},
      {"runs of one quote", remove_duplicate_quotes, "\"\"word\"\" ''x''' ``y", "\"word\" 'x' `y"},
      {"different quotes stay", remove_duplicate_quotes, "\"'`\"'", "\"'`\"'"},
      {"other marks stay", remove_duplicate_quotes, "Hi!! ..", "Hi!! .."},
  });
}

TEST(NormalizeSteps, WhitespacePeriodAndLanguageTags) {
  run_cases({
      {"runs collapse and ends trim", clean_whitespace, " \t a \r\n\n b\u3000\u2028c  ", "a b c"},
      {"every listed space", clean_whitespace, "a\u001Cb\u0085c\u00A0d\u1680e\u202Ff\u205Fg",
       "a b c d e f g"},
      {"zero-width space is no white space", clean_whitespace, "a\u200Bb", "a\u200Bb"},
      {"all white space", clean_whitespace, " \n\t ", ""},
      {"plain text gets a full stop", add_period_if_needed, "Hello", "Hello."},
      {"empty text", add_period_if_needed, "", "."},
      {"closing bracket of another kind", add_period_if_needed, "(a>", "(a>."},
  });
  // The step accepts endings that earlier steps rewrite. In the pipeline "[note]" still gains a
  // full stop, because its bracket has become a space and been trimmed before this check.
  const char32_t closing[] = {U'.',   U'!',   U'?',   U';',   U':',   U',',   U'\'',
                              U'"',   U')',   U']',   U'}',   0x2026, 0x3002, 0x300D,
                              0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0x00BB};
  for (char32_t c : closing) {
    const std::u32string in = {U'w', c};
    EXPECT_EQ(add_period_if_needed(in), in) << std::hex << static_cast<std::uint32_t>(c);
  }

  EXPECT_EQ(add_language_token(U"Hello.", "en"), U"<en>Hello.</en>");
  EXPECT_EQ(add_language_token(U".", "na"), U"<na>.</na>");
  // Codes match exactly: upper case, a trailing space and the empty string are all refused.
  for (const char *bad : {"EN", "xx", "", "en ", "zh"}) {
    try {
      add_language_token(U"Hi.", bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValueError &e) {
      // The message spells out the supported codes in order, so adding or moving a language means
      // changing this text too.
      EXPECT_EQ(std::string(e.what()),
                "Invalid language: '" + std::string(bad) +
                    "'. Supported languages: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
                    "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
    }
  }
}

struct PipelineCase {
  const char *what;
  std::string in;
  // nullopt asks for no tags; it is not the same as an empty string, which add_language_token
  // refuses.
  std::optional<std::string> lang;
  std::string out;
};

// Order shows in the results. "a  , b" loses one space to the punctuation step before runs
// collapse, giving "a , b."; collapsing first would give "a, b.". The grave accents become
// apostrophes before duplicates are removed, so "``a``" ends as "'a'", and that closing apostrophe
// keeps a full stop from being added.
TEST(Normalize, RunsTheStepsInOrder) {
  const PipelineCase cases[] = {
      {"full stop added", "Hello", std::nullopt, "Hello."},
      {"tagged", "Hello", "en", "<en>Hello.</en>"},
      {"empty", "", std::nullopt, "."},
      {"white space only", " \t\n ", std::nullopt, "."},
      {"empty tagged", "", "na", "<na>.</na>"},
      {"spaces before marks", "Hello , world !", std::nullopt, "Hello, world!"},
      {"two spaces before a comma", "a  , b", std::nullopt, "a , b."},
      {"space before apostrophe", "I said 'no'", std::nullopt, "I said'no'"},
      {"e.g.", "e.g., this", std::nullopt, "for example, this."},
      {"at", "x@y", std::nullopt, "x at y."},
      {"curly quotes", "\u201Cword\u201D", std::nullopt, "\"word\""},
      {"doubled quotes", "\"\"word\"\"", std::nullopt, "\"word\""},
      {"ellipsis ending", "Well\u2026", std::nullopt, "Well..."},
      {"brackets", "[note]", std::nullopt, "note."},
      {"trailing emoji", "Hi \U0001F600", std::nullopt, "Hi."},
      {"exclamations stay", "Hi!!", std::nullopt, "Hi!!"},
      {"non-breaking hyphen becomes U+2010", "a\u2011b", std::nullopt, "a\u2010b."},
      {"macron and acute become space plus mark", "a\u00AFb\u00B4c", std::nullopt,
       "a \u0304b \u0301c."},
      {"emoji between words", "I \u2764 you", std::nullopt, "I you."},
      {"full-width question mark closes", "\uFF1F", std::nullopt, "?"},
      {"grave accent becomes apostrophe then collapses", "``a``", std::nullopt, "'a'"},
      {"Korean", "\uD55C\uAD6D", "ko", "<ko>\u1112\u1161\u11AB\u1100\u116E\u11A8.</ko>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::encode(normalize(utf8::decode(c.in), c.lang)), c.out);
  }
}

} // namespace
} // namespace sorrely::text
