// multipart/form-data bodies: the first line of the input is a Content-Type value, the rest the
// body. Nothing may crash or read outside the body; a form that parses lies within the body, keeps
// to the limits, and written out again parses to the same parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorrely/server/http/multipart.h"

namespace {

using namespace sorrely::server::http;

void check(bool condition) {
  if (!condition)
    std::abort();
}

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // Escapes what would end or alter the quoted string: a"b is written as "a\"b".
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string write_form(const std::vector<FormPart> &parts, const std::string &boundary) {
  std::string out;
  for (const auto &part : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
    // An absent filename writes no parameter and an empty one writes filename="", so the round
    // trip can tell them apart.
    if (part.filename)
      out += "; filename=" + quoted(*part.filename);
    out += "\r\n";
    if (!part.content_type.empty())
      out += "Content-Type: " + part.content_type + "\r\n";
    out += "\r\n";
    out.append(part.content);
    out += "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view type = input.substr(0, eol);
  const std::string_view body =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  const auto boundary = form_boundary(type);
  // Without a usable boundary in the type, a fixed one still lets the body reach parse_form().
  const std::string chosen = boundary ? *boundary : "fuzzboundary";
  if (boundary)
    check(!boundary->empty() && boundary->size() <= 70);
  const FormLimits limits{8, 512};
  const auto parts = parse_form(body, chosen, limits);
  // Refusing a form is a valid result; the checks below concern forms that parse.
  if (!parts)
    return 0;
  check(parts->size() <= limits.max_parts);
  for (const auto &part : *parts) {
    // The content has to point into body itself, not at a copy.
    check(part.content.data() >= body.data() &&
          part.content.data() + part.content.size() <= body.data() + body.size());
  }
  // Kept in a variable because the reparsed contents point into it.
  const std::string again = write_form(*parts, chosen);
  // The second limit is raised from 512 because writing can lengthen a part: each quote or
  // backslash in a name gains a backslash.
  const auto reparsed = parse_form(again, chosen, FormLimits{8, 1 << 20});
  // Equal counts must be established before the loop indexes both lists.
  check(reparsed && reparsed->size() == parts->size());
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto &a = (*parts)[i];
    const auto &b = (*reparsed)[i];
    check(a.name == b.name && a.filename == b.filename && a.content_type == b.content_type &&
          a.content == b.content);
  }
  return 0;
}
