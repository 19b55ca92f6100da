/*
 * Runs one table of byte strings through is_valid_utf8 and utf8_lossy and compares both answers
 * with the expected ones. Each row gives the validity and the repaired text together, so the two
 * functions are held to the same view of what is malformed.
 */
#include "library_file/utf8_text.h"

#include <gtest/gtest.h>

namespace fernwick::library_file {
namespace {

struct Utf8Case {
  const char *name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Text, ValidatesAndReplacesMaximalSubparts) {
  // The number of replacements matters: in E0 80 80 the second byte is below the A0 that E0
  // requires, so the lead and both stray continuations count separately, giving three.
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "library.json", true, "library.json"},
      {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7"},
      {"stray continuation", "a\x80z", false, "a" + kReplacement + "z"},
      {"lone lead byte at end", "a\xC3", false, "a" + kReplacement},
      {"truncated three-byte form is one subpart", "\xE2\x82z", false, kReplacement + "z"},
      {"overlong two-byte form", "\xC0\xAF", false, kReplacement + kReplacement},
      {"overlong three-byte form", "\xE0\x80\x80", false,
       kReplacement + kReplacement + kReplacement},
      {"surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"invalid lead byte", "\xFF", false, kReplacement},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

} // namespace
} // namespace fernwick::library_file
