/*
 * Cuts decoded text at paragraph breaks, cuts each paragraph at sentence ends, and packs the
 * sentences greedily back together into UTF-8 chunks. chunk_text drives the work: both splitters
 * return views, and text is copied when a sentence joins the chunk being built. Lengths are in
 * code points because everything between decoding and encoding is UTF-32. A chunk is flushed when
 * the next sentence does not fit and again at the end of its paragraph.
 */
#include "sorrely/text/chunk.h"

#include <array>

#include <fmt/format.h>
#include <utf8proc.h>

#include "sorrely/base/errors.h"
#include "sorrely/text/utf8.h"
#include "sorrely/text/whitespace.h"
#include "tessra/white_space.h"

namespace sorrely {
namespace {

// Abbreviations after which a full stop and white space do not end a sentence.
constexpr std::array<std::u32string_view, 19> kAbbreviations = {
    U"Mr.",  U"Mrs.", U"Ms.",  U"Dr.",  U"Prof.", U"Sr.",   U"Jr.", U"Ph.D.", U"etc.", U"e.g.",
    U"i.e.", U"vs.",  U"Inc.", U"Ltd.", U"Co.",   U"Corp.", U"St.", U"Ave.",  U"Blvd."};

bool is_word_char(char32_t c) {
  if (c == U'_')
    return true;
  if (c < 0x80)
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_LO:
  case UTF8PROC_CATEGORY_ND:
  case UTF8PROC_CATEGORY_NL:
  case UTF8PROC_CATEGORY_NO:
    return true;
  default:
    return false;
  }
}

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Whether `before` (the paragraph up to a run of white space after a sentence mark) ends in
// something that only looks like a sentence end: an abbreviation, or an initial such as the
// "B." of "plan B." (a capital standing alone as a word).
bool ends_in_abbreviation(std::u32string_view before) {
  for (std::u32string_view abbr : kAbbreviations) {
    if (before.ends_with(abbr))
      return true;
  }
  // "plan B." ends in a space, a capital and a full stop, so "B." counts as an initial; in "Call
  // IT." the "T" follows a word character, so the sentence does end. With n == 2 the initial opens
  // the paragraph and there is no before[n - 3] to read.
  const std::size_t n = before.size();
  return n >= 2 && before[n - 1] == U'.' && before[n - 2] >= U'A' && before[n - 2] <= U'Z' &&
         (n == 2 || !is_word_char(before[n - 3]));
}

std::vector<std::u32string_view> split_paragraphs(std::u32string_view text) {
  std::vector<std::u32string_view> paragraphs;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (!tessra::is_white_space_or_separator(text[i])) {
      ++i;
      continue;
    }
    // Measures the whole run before deciding, so line feeds with blanks or carriage returns
    // between them still add up: "\r\n\r\n" counts as two.
    std::size_t end = i, line_feeds = 0;
    for (; end < text.size() && tessra::is_white_space_or_separator(text[end]); ++end)
      line_feeds += text[end] == U'\n';
    if (line_feeds >= 2) {
      paragraphs.push_back(text.substr(start, i - start));
      start = end;
    }
    i = end;
  }
  // The rest is pushed even when empty, so callers get at least one piece and must skip empty
  // ones.
  paragraphs.push_back(text.substr(start));
  return paragraphs;
}

// Sentences of a trimmed paragraph; the white space between them is dropped.
std::vector<std::u32string_view> split_sentences(std::u32string_view paragraph) {
  std::vector<std::u32string_view> sentences;
  std::size_t start = 0, i = 0;
  while (i < paragraph.size()) {
    if (!tessra::is_white_space_or_separator(paragraph[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < paragraph.size() && tessra::is_white_space_or_separator(paragraph[end]))
      ++end;
    // A view of the paragraph's prefix costs the same at any length; copying it here would make
    // long paragraphs quadratic.
    const std::u32string_view before = paragraph.substr(0, i);
    if (i > 0 && ends_sentence(paragraph[i - 1]) && !ends_in_abbreviation(before)) {
      sentences.push_back(paragraph.substr(start, i - start));
      start = end;
    }
    i = end;
  }
  sentences.push_back(paragraph.substr(start));
  return sentences;
}

} // namespace

std::vector<std::string> chunk_text(std::string_view text, int max_len) {
  // Checked while still signed: after the cast to size_t below, a negative limit would become a
  // huge one.
  if (max_len < 10) {
    throw TextError(TextError::Reason::kChunkLengthTooSmall,
                    fmt::format("max_len must be at least 10, got {}. Very small chunks may "
                                "produce poor quality speech.",
                                max_len));
  }
  const std::u32string decoded = utf8::decode(text);
  const auto limit = static_cast<std::size_t>(max_len);

  std::vector<std::string> chunks;
  for (std::u32string_view paragraph : split_paragraphs(trim(decoded))) {
    paragraph = trim(paragraph);
    if (paragraph.empty())
      continue;
    std::u32string current;
    for (std::u32string_view sentence : split_sentences(paragraph)) {
      sentence = trim(sentence);
      if (sentence.empty())
        continue;
      // The 1 is the joining space: 12 + 3 + 1 = 16 fits a limit of 16 but not 15. It is counted
      // for an empty chunk too, which is harmless, since the other branch then flushes nothing and
      // simply starts the chunk with this sentence.
      if (current.size() + sentence.size() + 1 <= limit) {
        if (!current.empty())
          current.push_back(U' ');
        current.append(sentence);
      } else {
        if (!current.empty())
          chunks.push_back(utf8::encode(current));
        current.assign(sentence);
      }
    }
    if (!current.empty())
      chunks.push_back(utf8::encode(current));
  }
  return chunks;
}

} // namespace sorrely
