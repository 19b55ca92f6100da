#pragma once

// JSON from outside the program (request bodies, uploaded and stored voice styles, a page's call
// arguments): parsed with a bound on nesting, so that nothing done later with the value (copying,
// converting, echoing, writing it out, walking it) can recurse deeper than kMaxJsonDepth, and
// with every fault reported as a value rather than as one of several exception types.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessra/result.h"

namespace tessra {

// Arrays and objects nested deeper than this are refused. Real bodies and voice style files stay
// below ten levels.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonInputError {
  // One past the 0-based offset of the byte where parsing stopped (the JSON library's count).
  std::size_t byte = 0;
  // "parse error at line L, column C: ...": the parser's description, without the library tag.
  std::string message;
};

// Parses `text` as one JSON value. Malformed text, nesting deeper than kMaxJsonDepth and numbers
// beyond the range of a double are all errors.
template <typename Json> Result<Json, JsonInputError> parse_json_input(std::string_view text);

extern template Result<nlohmann::json, JsonInputError> parse_json_input(std::string_view);
extern template Result<nlohmann::ordered_json, JsonInputError> parse_json_input(std::string_view);

} // namespace tessra
