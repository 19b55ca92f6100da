#include "tessra/json_input.h"

#include <fmt/format.h>

namespace tessra {
namespace {

// The library's DOM builder behind a gate that counts nesting and keeps the first fault. The
// parser itself is iterative; the gate stops it at the first array or object one level too deep,
// before anything is built there.
template <typename Json> class BoundedBuilder {
public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit BoundedBuilder(Json &result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t &text) {
    return dom_.number_float(value, text);
  }
  bool string(string_t &value) { return dom_.string(value); }
  bool binary(binary_t &value) { return dom_.binary(value); }
  bool key(string_t &value) { return dom_.key(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Syntax errors, and numbers beyond a double's range (the library's "number overflow").
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::detail::exception &e) {
    fault_position_ = position;
    fault_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t fault_position() const { return fault_position_; }
  const std::string &fault() const { return fault_; }

private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth)
      return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t fault_position_ = 0;
  std::string fault_;
};

// The offset of the bracket that opens nesting level `level` (1 = the outermost), for text that
// the parser accepted up to there. Brackets inside strings do not count.
std::size_t offset_of_level(std::string_view text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == level)
        return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// "parse error at line L, column C: " for `byte` counted as the library counts.
std::string position_prefix(std::string_view text, std::size_t byte) {
  const std::string_view before = text.substr(0, std::min(byte, text.size()));
  std::size_t line = 1;
  for (const char c : before)
    line += c == '\n';
  const auto newline = before.rfind('\n');
  const std::size_t column = newline == std::string_view::npos ? byte : byte - newline - 1;
  return fmt::format("parse error at line {}, column {}: ", line, column);
}

// The library's text without its "[json.exception.kind.id] " tag, with the position in front
// when the library gave none.
std::string describe(std::string_view text, std::size_t byte, std::string what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    const auto end = what.find("] ");
    if (end != std::string::npos)
      what.erase(0, end + 2);
  }
  if (what.rfind("parse error", 0) == 0)
    return what;
  return position_prefix(text, byte) + what;
}

} // namespace

template <typename Json> Result<Json, JsonInputError> parse_json_input(std::string_view text) {
  Json result;
  BoundedBuilder<Json> builder(result);
  if (Json::sax_parse(text.begin(), text.end(), &builder))
    return result;
  JsonInputError error;
  if (builder.too_deep()) {
    error.byte = offset_of_level(text, kMaxJsonDepth + 1) + 1;
    error.message = position_prefix(text, error.byte) +
                    fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
  } else {
    error.byte = builder.fault_position();
    error.message =
        describe(text, error.byte, builder.fault().empty() ? "parse error" : builder.fault());
  }
  return Unexpected(std::move(error));
}

template Result<nlohmann::json, JsonInputError> parse_json_input(std::string_view);
template Result<nlohmann::ordered_json, JsonInputError> parse_json_input(std::string_view);

} // namespace tessra
