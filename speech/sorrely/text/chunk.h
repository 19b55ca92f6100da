#pragma once

// Splitting a long text into pieces the acoustic model can take in one call: along paragraphs
// first, then sentences, merged greedily up to a length limit counted in code points.

#include <string>
#include <string_view>
#include <vector>

namespace sorrely {

// The chunks of `text`, in order. Paragraphs are separated by white space holding two or more
// line feeds and never share a chunk. Sentences end at white space after ".", "!" or "?", except
// after a title or other abbreviation ("Dr.", "e.g.", ...) or a single capital initial ("B.").
// Sentences are joined with one space while the chunk stays within `max_len` code points; a
// sentence longer than `max_len` becomes a chunk of its own, uncut. Blank text gives no chunks.
// Throws sorrely::ValueError when `max_len` is below 10 or `text` is not well-formed UTF-8.
std::vector<std::string> chunk_text(std::string_view text, int max_len = 300);

} // namespace sorrely
