#pragma once

// The ten normalisation steps that turn raw text into the restricted form the acoustic models
// were trained on. UnicodeProcessor::preprocess_text runs them in this order; they are exposed
// one by one so that each can be tested on its own. All of them work on code points and are
// single linear passes.

#include <optional>
#include <string>
#include <string_view>

namespace sorrely::text {

// 1. Unicode NFKD. If decomposition fails, logs a warning and returns the text unchanged.
std::u32string normalize_unicode(std::u32string_view text);
// 2. Deletes emoji and pictographic symbols.
std::u32string remove_emojis(std::u32string_view text);
// 3. Dashes to "-", typographic quotes to ASCII quotes, brackets and separators to spaces.
std::u32string normalize_symbols(std::u32string_view text);
// 4. Deletes decorative symbols (hearts, stars, "©", "\").
std::u32string remove_special_chars(std::u32string_view text);
// 5. "@" -> " at ", "e.g.," -> "for example, ", "i.e.," -> "that is, " (case-sensitive).
std::u32string expand_abbreviations(std::u32string_view text);
// 6. Removes one space before each , . ! ? ; : ' mark.
std::u32string fix_punctuation_spacing(std::u32string_view text);
// 7. Collapses runs of one repeated quote character (" ' `) to a single one.
std::u32string remove_duplicate_quotes(std::u32string_view text);
// 8. Every run of white space becomes one space; both ends are trimmed.
std::u32string clean_whitespace(std::u32string_view text);
// 9. Appends "." unless the text already ends in closing punctuation.
std::u32string add_period_if_needed(std::u32string_view text);
// 10. Wraps the text in "<lang>" ... "</lang>". Throws sorrely::ValueError for a code outside
// the engine's language list.
std::u32string add_language_token(std::u32string_view text, std::string_view lang);

// Steps 1 to 9, then step 10 when a language code is given.
std::u32string normalize(std::u32string_view text, const std::optional<std::string> &lang = {});

} // namespace sorrely::text
