#pragma once

// multipart/form-data bodies (RFC 7578) read from a body already in memory: the parts are views
// into it, so a form costs no more than its own bytes. The number of parts and the size of each
// part's head are bounded; anything malformed gives no form at all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorrely::server::http {

struct FormPart {
  std::string name;                    // of Content-Disposition
  std::optional<std::string> filename; // of Content-Disposition, when given
  std::string content_type;            // empty when the part names none
  std::string_view content;            // into the body
};

struct FormLimits {
  std::size_t max_parts = 64;
  std::size_t max_part_head_bytes = 8 * 1024;
};

// The boundary of a "multipart/form-data; boundary=..." content type (the parameter quoted or
// not, 1 to 70 characters), or nothing for any other type or a missing or malformed boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// The parts of `body` in order, or nothing when it is not a complete form with that boundary, a
// part has no form-data disposition with a name, or a limit is passed.
std::optional<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary,
                                                const FormLimits &limits = {});

} // namespace sorrely::server::http
