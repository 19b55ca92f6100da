/*
 * Checks chunk_text from the outside: where it may split, how it fills chunks, what it counts and
 * what it refuses. Most tests are tables of input, limit and expected chunks passed to run_cases.
 * The choice of limit does much of the work: a generous one shows only the forced splits, a tight
 * one also exposes the sentence boundaries.
 */
#include "sorrely/text/chunk.h"

#include <gtest/gtest.h>

#include "sorrely/base/errors.h"
#include "sorrely/text/utf8.h"

namespace sorrely {
namespace {

using Chunks = std::vector<std::string>;

struct ChunkCase {
  const char *what;
  std::string text;
  int max_len;
  Chunks chunks;
};

void run_cases(std::initializer_list<ChunkCase> cases) {
  for (const auto &c : cases) {
    // Puts the case's description into the failure message, since every case fails on the same
    // line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chunk_text(c.text, c.max_len), c.chunks);
  }
}

TEST(ChunkText, ParagraphsNeverShareAChunk) {
  // 300 is far above these lengths, so a split can come only from a paragraph break. In the last
  // case the line feed after "One." becomes a joining space, while the one after "x" follows no
  // sentence mark and is kept.
  run_cases({
      {"two line feeds", "One.\n\nTwo.", 300, {"One.", "Two."}},
      {"CR LF line ends", "One.\r\n\r\nTwo.", 300, {"One.", "Two."}},
      {"white space between the line feeds", "One.\n \t\n  Two.", 300, {"One.", "Two."}},
      {"many blank lines", "\n\nOne.\n\n\n\n\nTwo.\n\n", 300, {"One.", "Two."}},
      {"single line feed joins", "One.\nTwo.", 300, {"One. Two."}},
      {"no sentence mark before a paragraph break", "One\n\nTwo", 300, {"One", "Two"}},
      {"line feeds split by other text stay one paragraph", "One.\nx\nTwo.", 300, {"One. x\nTwo."}},
  });
}

TEST(ChunkText, SentencesSplitAfterMarksButNotAfterAbbreviationsOrInitials) {
  // At the lowest accepted limit, neighbouring sentences rarely fit together, so found boundaries
  // show up as separate chunks. "Stop! Why?" still merges, as 5 + 4 + 1 is exactly 10, and "Use
  // plan B. It works." exceeds 10 in one piece because no boundary is seen inside it.
  run_cases({
      {"one chunk when it fits",
       "The Dr. arrived. He sat down.",
       300,
       {"The Dr. arrived. He sat down."}},
      {"never after an abbreviation",
       "The Dr. arrived. He sat down.",
       20,
       {"The Dr. arrived.", "He sat down."}},
      {"single capital initial and lower-case p.m.",
       "Use plan B. It works. It was 3 p.m. Then",
       10,
       {"Use plan B. It works.", "It was 3 p.m.", "Then"}},
      {"initial at the start of the paragraph",
       "A. Smith came. Then he left.",
       10,
       {"A. Smith came.", "Then he left."}},
      {"capital inside a word ends a sentence", "Call IT. Now.", 10, {"Call IT.", "Now."}},
      {"capital after a Unicode letter ends a sentence",
       "Caf\u00E9B. Next.",
       10,
       {"Caf\u00E9B.", "Next."}},
      {"capital after a digit or underscore ends a sentence",
       "Item 4B. Next x_B. End.",
       10,
       {"Item 4B.", "Next x_B.", "End."}},
      {"capital after punctuation is an initial", "See (B. Next) now.", 10, {"See (B. Next) now."}},
      {"abbreviation matched without looking before it",
       "XMr. Smith. Done.",
       10,
       {"XMr. Smith.", "Done."}},
      {"abbreviations are case-sensitive",
       "Talk to mr. Smith. ok.",
       10,
       {"Talk to mr.", "Smith. ok."}},
      {"exclamation and question marks", "Stop! Why? Fine.", 10, {"Stop! Why?", "Fine."}},
      {"no split without white space", "Stop!Why?Fine.", 10, {"Stop!Why?Fine."}},
      {"line breaks and tabs after a sentence end",
       "One.\tTwo.\nThree.",
       10,
       {"One. Two.", "Three."}},
  });
  // The table in chunk.cpp is private to that file, so an abbreviation added there is covered only
  // if it is added here too.
  const char *abbreviations[] = {"Mr.",   "Mrs.",  "Ms.",  "Dr.",  "Prof.", "Sr.",  "Jr.",
                                 "Ph.D.", "etc.",  "e.g.", "i.e.", "vs.",   "Inc.", "Ltd.",
                                 "Co.",   "Corp.", "St.",  "Ave.", "Blvd."};
  for (const char *abbr : abbreviations) {
    // The closing "next words." alone has 11 characters, so a split after the abbreviation could
    // not be merged away at limit 10.
    const std::string text = std::string("Word ") + abbr + " next words.";
    EXPECT_EQ(chunk_text(text, 10), Chunks{text}) << abbr;
  }
}

TEST(ChunkText, MergesGreedilyWithinTheLimit) {
  // The first two cases sit on both sides of the limit: 12 + 3 + 1 = 16. In the greedy case, two
  // sentences make 11 and a third would make 17, above 12.
  run_cases({
      {"exactly at the limit", "Hello world. Bye", 16, {"Hello world. Bye"}},
      {"one over the limit", "Hello world. Bye", 15, {"Hello world.", "Bye"}},
      {"greedy, not balanced", "Aaaa. Bbbb. Cccc. Dddd.", 12, {"Aaaa. Bbbb.", "Cccc. Dddd."}},
      {"runs of white space inside a sentence are kept", "a  b. c", 300, {"a  b. c"}},
      {"white space after a sentence end becomes one space", "One.\n   Two.", 300, {"One. Two."}},
      {"limit 10 is allowed", "Hi. Yo.", 10, {"Hi. Yo."}},
  });
}

TEST(ChunkText, LongSentencesStayWhole) {
  const std::string sentence(500, 'x');
  EXPECT_EQ(chunk_text(sentence, 300), Chunks{sentence});
  // The long sentence does not fit beside "Short.", which is flushed first; "Tail." then does not
  // fit after it, so neither neighbour is absorbed.
  EXPECT_EQ(chunk_text("Short. " + sentence + ". Tail.", 300),
            (Chunks{"Short.", sentence + ".", "Tail."}));
}

TEST(ChunkText, CountsCodePointsNotBytes) {
  // Eleven two-byte letters and a full stop: 12 code points, 23 bytes.
  const std::string word = "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9.";
  // Two words and a space are 12 + 12 + 1 = 25 code points but 47 bytes, so counting bytes would
  // split here.
  EXPECT_EQ(chunk_text(word + " " + word, 25), Chunks{word + " " + word});
  EXPECT_EQ(chunk_text(word + " " + word, 24), (Chunks{word, word}));
  // Each syllable takes three bytes: 8 code points fit the limit of 10, while the 18 bytes would
  // not.
  const Chunks korean = chunk_text("\uD55C\uAD6D\uC5B4. \uBB38\uC7A5.", 10);
  EXPECT_EQ(korean, Chunks{"\uD55C\uAD6D\uC5B4. \uBB38\uC7A5."});
}

TEST(ChunkText, BlankTextGivesNoChunks) {
  EXPECT_TRUE(chunk_text("", 300).empty());
  EXPECT_TRUE(chunk_text(" \n\n\t \u3000", 300).empty());
  EXPECT_EQ(chunk_text("\u3000 Hello \u00A0", 300), Chunks{"Hello"});
}

TEST(ChunkText, RefusesTinyLimitsAndIllFormedText) {
  // 9 is the nearest refused value; -5 makes sure the limit is tested before any conversion to
  // unsigned.
  for (int limit : {9, 0, -5}) {
    try {
      chunk_text("Text.", limit);
      ADD_FAILURE() << "accepted " << limit;
    } catch (const ValueError &e) {
      // The full message is compared, and catching ValueError also pins the type that callers rely
      // on.
      EXPECT_EQ(std::string(e.what()), "max_len must be at least 10, got " + std::to_string(limit) +
                                           ". Very small chunks may produce poor quality speech.");
    }
  }
  // 0xF8 can never start a UTF-8 sequence, and the limit is valid, so the text alone must cause
  // the error.
  EXPECT_THROW(chunk_text("Fine. \xF8\x88\x80\x80\x80", 300), ValueError);
}

TEST(ChunkText, LinearOnLongInput) {
  // A million characters of short sentences and abbreviations: a fraction of a second when the
  // work is linear; a version that copies each sentence's paragraph prefix takes 0.4 s at 100000
  // characters and so about a minute here, beyond the test's ctest timeout.
  const std::string sentences = "Mr. A. Smith went to St. B. Hi! Ok? ";
  std::string text;
  while (text.size() < 1000000)
    text += sentences;
  const Chunks chunks = chunk_text(text, 300);
  ASSERT_FALSE(chunks.empty());
  std::size_t total = 0;
  for (const auto &c : chunks) {
    EXPECT_LE(utf8::length(c), 300u);
    // The extra 1 stands for the space dropped after each chunk. For the last chunk that is the
    // trailing space, so the total must equal the length of the text.
    total += utf8::length(c) + 1;
  }
  EXPECT_EQ(total - 1, utf8::length(text) - 1); // only the trailing space is lost
}

} // namespace
} // namespace sorrely
