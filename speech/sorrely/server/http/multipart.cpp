/*
 * Reads a form in two steps: form_boundary takes the boundary from the content type, then
 * parse_form uses it to walk the body from delimiter to delimiter. Each part's head goes through
 * parse_part_head, which reads the disposition with parse_parameters, as form_boundary does with
 * the content type. A failure at any level gives up the whole form, not just the part. Names are
 * copied, but each content is a view, so the body must outlive the parts.
 */
#include "sorrely/server/http/multipart.h"

#include "sorrely/server/http/headers.h"

namespace sorrely::server::http {
namespace {

constexpr std::size_t kMaxBoundary = 70;

// Control characters other than the tab have no place in a field line, quoted or not.
bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 text would
  // count as control characters.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

bool is_token_char(char c) {
  // Bytes above 127 fail whether char is signed (they are negative) or unsigned.
  if (c <= ' ' || c >= 127)
    return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The parameters after the first ";" of a header value ("a; x=1; y=\"two\""), names lower-cased.
// False when one is malformed.
bool parse_parameters(std::string_view value,
                      std::vector<std::pair<std::string, std::string>> &out) {
  // Without a ";" the loop never runs, and the value is well formed with no parameters.
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at; // past ';'
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
      ++at;
    // A trailing ";" is accepted, as in "a; x=1;".
    if (at == value.size())
      break;
    std::string name;
    while (at < value.size() && is_token_char(value[at])) {
      const char c = value[at++];
      name += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
      ++at;
    if (name.empty() || at >= value.size() || value[at] != '=')
      return false;
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
      ++at;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      ++at;
      bool closed = false;
      while (at < value.size()) {
        char c = value[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not close the
        // text: "a\"b" yields a"b. The control check below comes after this step, so it covers
        // escaped characters too.
        if (c == '\\' && at < value.size())
          c = value[at++];
        if (is_control(c))
          return false;
        text += c;
      }
      if (!closed)
        return false;
    } else {
      while (at < value.size() && is_token_char(value[at]))
        text += value[at++];
      if (text.empty())
        return false;
    }
    out.emplace_back(std::move(name), std::move(text));
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
      ++at;
    // The loop must resume on a ";", which it skips first; "a; x=1 y=2" is refused here.
    if (at < value.size() && value[at] != ';')
      return false;
  }
  return true;
}

// The head of one part: field lines up to the blank line. False when malformed.
bool parse_part_head(std::string_view head, FormPart &part) {
  bool disposition = false;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    // The caller cuts the head before its blank line, so the last line has no line break. eol is
    // then npos, line takes all that is left, and the emptied head ends the loop.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    for (const char c : line) {
      if (is_control(c))
        return false;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return false;
    const std::string_view name = line.substr(0, colon);
    // This also refuses a space before the colon and a continuation line, which starts with a
    // space or tab.
    for (const char c : name) {
      if (!is_token_char(c))
        return false;
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "Content-Disposition")) {
      // A second disposition would leave the part's name in doubt.
      if (disposition)
        return false;
      disposition = true;
      if (!iequals(trim_ows(value.substr(0, value.find(';'))), "form-data"))
        return false;
      std::vector<std::pair<std::string, std::string>> params;
      if (!parse_parameters(value, params))
        return false;
      bool named = false;
      // Other parameters are ignored. If one is repeated, the last wins; an empty quoted name
      // still counts as named.
      for (auto &[key, text] : params) {
        if (key == "name") {
          part.name = std::move(text);
          named = true;
        } else if (key == "filename") {
          part.filename = std::move(text);
        }
      }
      if (!named)
        return false;
    } else if (iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  return disposition;
}

} // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  if (!iequals(trim_ows(content_type.substr(0, content_type.find(';'))), "multipart/form-data"))
    return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parse_parameters(content_type, params))
    return std::nullopt;
  for (auto &[name, value] : params) {
    if (name != "boundary")
      continue;
    // A quoted boundary can hold spaces, but one at its end could not be told from the padding
    // allowed after a delimiter.
    if (value.empty() || value.size() > kMaxBoundary || value.back() == ' ')
      return std::nullopt;
    return std::move(value);
  }
  return std::nullopt;
}

std::optional<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary,
                                                const FormLimits &limits) {
  if (boundary.empty())
    return std::nullopt;
  // At the very start of the body no line break comes before the boundary, so that one place is
  // matched without it.
  const std::string first = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + first;
  // The first delimiter opens the body or follows a preamble.
  std::size_t at;
  if (body.substr(0, first.size()) == first) {
    at = first.size();
  } else {
    const std::size_t found = body.find(delimiter);
    if (found == std::string_view::npos)
      return std::nullopt;
    at = found + delimiter.size();
  }
  std::vector<FormPart> parts;
  // at is just past a matched delimiter on each turn, so it never exceeds the body's size and
  // substr cannot throw. Whatever follows the closing "--" is ignored, and a body of only "--x--"
  // gives an empty list, not a failure.
  for (;;) {
    // After a delimiter: "--" closes the form; else optional padding, then a line break.
    if (body.substr(at, 2) == "--")
      return parts;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t'))
      ++at;
    if (body.substr(at, 2) != "\r\n")
      return std::nullopt;
    at += 2;
    // Checked only once another part is known to follow, so a form of exactly max_parts parts
    // still closes normally.
    if (parts.size() == limits.max_parts)
      return std::nullopt;
    FormPart part;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos || head_end - at > limits.max_part_head_bytes ||
        !parse_part_head(body.substr(at, head_end - at), part)) {
      return std::nullopt;
    }
    const std::size_t content_begin = head_end + 4;
    // The line break before the boundary belongs to the delimiter, not the content: "ab\r\n--x"
    // gives "ab". The search starts right after the blank line, so an empty part is found with
    // length 0.
    const std::size_t content_end = body.find(delimiter, content_begin);
    if (content_end == std::string_view::npos)
      return std::nullopt;
    part.content = body.substr(content_begin, content_end - content_begin);
    parts.push_back(std::move(part));
    at = content_end + delimiter.size();
  }
}

} // namespace sorrely::server::http
