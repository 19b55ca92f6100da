/*
 * Turns arbitrary bytes into a quoted, escaped form fit for messages. quote_text picks the quote
 * character first, then walks the text one code point at a time, copying what is printable and
 * escaping the rest; quoted_list applies it to each item and returns "[]" for an empty list.
 */
#include "sorrely/text/quote.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace sorrely {
namespace {

bool is_printable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
  case UTF8PROC_CATEGORY_CC:
  case UTF8PROC_CATEGORY_CF:
  case UTF8PROC_CATEGORY_CS:
  case UTF8PROC_CATEGORY_CO:
  case UTF8PROC_CATEGORY_CN:
  case UTF8PROC_CATEGORY_ZL:
  case UTF8PROC_CATEGORY_ZP:
  case UTF8PROC_CATEGORY_ZS:
    return cp == ' ';
  default:
    return true;
  }
}

void append_escaped(std::string &out, utf8proc_int32_t cp) {
  if (cp <= 0xff) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp <= 0xffff) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

} // namespace

std::string quote_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  const auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An undecodable byte is escaped alone and the walk moves on by one, so decoding picks up
    // again at the next valid sequence and the loop always advances.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(bytes[i]));
      ++i;
      continue;
    }
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80 ? (cp >= 0x20 && cp != 0x7f) : is_printable(cp)) {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
    } else {
      append_escaped(out, cp);
    }
    i += static_cast<std::size_t>(n);
  }
  out += quote;
  return out;
}

std::string quoted_list(const std::vector<std::string> &items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ", ";
    out += quote_text(items[i]);
  }
  return out + "]";
}

} // namespace sorrely
