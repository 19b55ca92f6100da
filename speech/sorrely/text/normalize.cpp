/*
 * Rewrites text one step at a time, each function taking a view and returning a new string, with
 * normalize chaining them. The order matters because later steps tidy up after earlier ones:
 * symbols turned into spaces and the padding around expanded expressions are squeezed by
 * clean_whitespace, and the closing period is decided only once the ends are trimmed. The
 * functions share no mutable state, only constant tables, so each can also be called alone.
 */
#include "sorrely/text/normalize.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/text/languages.h"
#include "sorrely/text/whitespace.h"
#include "tessra/white_space.h"

namespace sorrely::text {
namespace {

// Emoji and pictograph blocks, both ends included.
constexpr std::array<std::pair<char32_t, char32_t>, 12> kEmojiRanges = {{
    {0x1F600, 0x1F64F}, // emoticons
    {0x1F300, 0x1F5FF}, // symbols and pictographs
    {0x1F680, 0x1F6FF}, // transport and map
    {0x1F700, 0x1F77F}, // alchemical
    {0x1F780, 0x1F7FF}, // geometric shapes extended
    {0x1F800, 0x1F8FF}, // supplemental arrows-C
    {0x1F900, 0x1F9FF}, // supplemental symbols and pictographs
    {0x1FA00, 0x1FA6F}, // chess symbols
    {0x1FA70, 0x1FAFF}, // symbols and pictographs extended-A
    {0x2600, 0x26FF},   // miscellaneous symbols
    {0x2700, 0x27BF},   // dingbats
    {0x1F1E6, 0x1F1FF}, // regional indicators (flags)
}};

// No source character is also a replacement, so applying the rows one after the other equals
// one pass with this lookup.
constexpr char32_t symbol_replacement(char32_t c) noexcept {
  // Each case maps one code point to one, so the length stays the same. Brackets become spaces
  // that later steps remove: "[mostly]!" turns into " mostly !", then " mostly!" after the
  // punctuation step, and the leading space goes in clean_whitespace.
  switch (c) {
  case 0x2013:
  case 0x2011:
  case 0x2014:
    return U'-';
  case 0x00AF:
  case 0x005F:
    return U' ';
  case 0x201C:
  case 0x201D:
    return U'"';
  case 0x2018:
  case 0x2019:
  case 0x00B4:
  case 0x0060:
    return U'\'';
  case 0x005B:
  case 0x005D:
  case 0x007C:
  case 0x002F:
  case 0x0023:
  case 0x2192:
  case 0x2190:
    return U' ';
  default:
    return c;
  }
}

constexpr std::array<char32_t, 5> kSpecialChars = {0x2665, 0x2606, 0x2661, 0x00A9, 0x005C};

// Applied row by row over the whole text. No replacement contains a pattern of another row, so the
// rows cannot feed each other; keep that true when adding one. The comma belongs to the pattern,
// so "e.g. this" stays as it is.
constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 3> kExpressions = {{
    {U"@", U" at "},
    {U"e.g.,", U"for example, "},
    {U"i.e.,", U"that is, "},
}};

constexpr std::u32string_view kSpacedMarks = U",.!?;:'";

// Closing quotes and brackets count as well as sentence marks, so a text ending in a quoted word
// gets no extra full stop.
constexpr std::array<char32_t, 20> kClosingChars = {
    U'.', U'!',   U'?',   U';',   U':',   U',',   U'\'',  U'"',   U')',   U']',
    U'}', 0x2026, 0x3002, 0x300D, 0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0x00BB};

bool is_quote(char32_t c) noexcept { return c == U'"' || c == U'\'' || c == U'`'; }

template <typename Pred> std::u32string remove_if(std::u32string_view text, Pred pred) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (!pred(c))
      out.push_back(c);
  }
  return out;
}

// Left-to-right replacement of non-overlapping occurrences, like a plain string replace.
std::u32string replace_all(std::u32string_view text, std::u32string_view from,
                           std::u32string_view to) {
  // The search resumes after the matched source text, so inserted text is never scanned again.
  // `from` must not be empty: an empty pattern would match at the same position forever.
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::u32string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// No code point below U+0300 has a non-zero combining class, so common text skips the property
// lookup.
int combining_class(char32_t c) {
  return c < 0x300 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

// Canonical ordering: each run of non-starters sorted stably by combining class. A stable sort
// per run keeps this O(n log n) even on long runs of marks, where the usual pairwise bubbling is
// quadratic.
void reorder_marks(std::u32string &s) {
  const auto by_class = [](char32_t a, char32_t b) {
    return combining_class(a) < combining_class(b);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (combining_class(s[i]) == 0) {
      ++i;
      continue;
    }
    // A run covers neighbouring marks up to the next character of class 0, which never moves. For
    // example, U+0301 (class 230) followed by U+0323 (class 220) is swapped, while marks of equal
    // class keep their order, as canonical ordering requires.
    std::size_t end = i + 1;
    while (end < s.size() && combining_class(s[end]) != 0)
      ++end;
    if (end - i > 1)
      std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i),
                       s.begin() + static_cast<std::ptrdiff_t>(end), by_class);
    i = end;
  }
}

} // namespace

std::u32string normalize_unicode(std::u32string_view text) {
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  std::u32string out;
  out.reserve(text.size() + text.size() / 4);
  std::vector<utf8proc_int32_t> buffer(32);
  bool non_ascii = false;
  for (char32_t c : text) {
    if (c < 0x80) { // ASCII is its own NFKD
      out.push_back(c);
      continue;
    }
    utf8proc_ssize_t n;
    // The return value is the length the decomposition needs, even when the buffer is too small. A
    // larger value therefore means growing the buffer to that size and asking again; the buffer is
    // kept for the following characters.
    while ((n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer.data(),
                                        static_cast<utf8proc_ssize_t>(buffer.size()), kOptions,
                                        nullptr)) > static_cast<utf8proc_ssize_t>(buffer.size())) {
      buffer.resize(static_cast<std::size_t>(n));
    }
    // One failing character abandons the whole step: the partial output is dropped and the input
    // returned, so the result is never half decomposed.
    if (n < 0) {
      get_logger("text")->warn(
          "Unicode normalization failed: {}. Continuing without normalization.",
          utf8proc_errmsg(n));
      return std::u32string(text);
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k)
      out.push_back(static_cast<char32_t>(buffer[k]));
    non_ascii = true;
  }
  // Marks from separate source characters can end up side by side, so ordering has to look at the
  // finished string. Pure ASCII holds no marks and skips it.
  if (non_ascii)
    reorder_marks(out);
  return out;
}

std::u32string remove_emojis(std::u32string_view text) {
  return remove_if(text, [](char32_t c) {
    // 0x2600 is the lowest start in kEmojiRanges, so most letters and punctuation avoid the table
    // scan. Lower this bound if a lower range is added.
    if (c < 0x2600)
      return false;
    return std::any_of(kEmojiRanges.begin(), kEmojiRanges.end(),
                       [c](const auto &r) { return c >= r.first && c <= r.second; });
  });
}

std::u32string normalize_symbols(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t &c : out)
    c = symbol_replacement(c);
  return out;
}

std::u32string remove_special_chars(std::u32string_view text) {
  return remove_if(text, [](char32_t c) {
    return std::find(kSpecialChars.begin(), kSpecialChars.end(), c) != kSpecialChars.end();
  });
}

std::u32string expand_abbreviations(std::u32string_view text) {
  std::u32string out(text);
  for (const auto &[from, to] : kExpressions)
    out = replace_all(out, from, to);
  return out;
}

std::u32string fix_punctuation_spacing(std::u32string_view text) {
  // One pass per mark, in order: a space removed for one mark is never revisited by that mark's
  // pass, so "  ," keeps one of its spaces.
  std::u32string current(text), next;
  for (char32_t mark : kSpacedMarks) {
    next.clear();
    next.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      // The bounds test keeps a space at the very end, which has no mark after it;
      // clean_whitespace trims it later.
      if (current[i] == U' ' && i + 1 < current.size() && current[i + 1] == mark)
        continue;
      next.push_back(current[i]);
    }
    current.swap(next);
  }
  return current;
}

std::u32string remove_duplicate_quotes(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Compares with the last character kept, so a run of three shrinks to one while a double quote
    // next to a single quote stays. Earlier steps can create such runs: "' '" loses its inner
    // space in fix_punctuation_spacing and arrives here as "''".
    if (is_quote(c) && !out.empty() && out.back() == c)
      continue;
    out.push_back(c);
  }
  return out;
}

std::u32string clean_whitespace(std::u32string_view text) {
  const std::u32string_view trimmed = trim(text);
  std::u32string out;
  out.reserve(trimmed.size());
  for (char32_t c : trimmed) {
    if (tessra::is_white_space_or_separator(c)) {
      if (out.back() != U' ')
        out.push_back(U' '); // trimmed: out is never empty here
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u32string add_period_if_needed(std::u32string_view text) {
  std::u32string out(text);
  // Empty text also gets the full stop, so blank input to normalize comes out as "." and, with
  // "en", as "<en>.</en>".
  if (out.empty() ||
      std::find(kClosingChars.begin(), kClosingChars.end(), out.back()) == kClosingChars.end()) {
    out.push_back(U'.');
  }
  return out;
}

std::u32string add_language_token(std::u32string_view text, std::string_view lang) {
  if (std::find(AVAILABLE_LANGUAGES.begin(), AVAILABLE_LANGUAGES.end(), lang) ==
      AVAILABLE_LANGUAGES.end()) {
    throw ValueError(fmt::format("Invalid language: '{}'. Supported languages: {}", lang,
                                 fmt::join(AVAILABLE_LANGUAGES, ", ")));
  }
  // Language codes are ASCII, so each byte is one code point.
  const std::u32string code(lang.begin(), lang.end());
  std::u32string out;
  // The 5 covers "<", ">", "</" and ">": "Hi." with "en" takes 3 + 2 * 2 + 5 = 12 code points.
  out.reserve(text.size() + 2 * code.size() + 5);
  out.append(U"<").append(code).append(U">").append(text);
  out.append(U"</").append(code).append(U">");
  return out;
}

std::u32string normalize(std::u32string_view text, const std::optional<std::string> &lang) {
  std::u32string s = normalize_unicode(text);
  s = remove_emojis(s);
  s = normalize_symbols(s);
  s = remove_special_chars(s);
  s = expand_abbreviations(s);
  s = fix_punctuation_spacing(s);
  s = remove_duplicate_quotes(s);
  s = clean_whitespace(s);
  s = add_period_if_needed(s);
  // Tags go on last: normalize_symbols would turn the "/" of the closing tag into a space, and the
  // full stop has to land inside the tags.
  if (lang)
    s = add_language_token(s, *lang);
  return s;
}

} // namespace sorrely::text
