#pragma once

// Reading a command's arguments from the page's argument object, one key at a time and in the
// command's argument order, with the errors the page sees when a key cannot be read (the
// results' error texts).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace fernwick::app {

class ArgumentReader {
public:
  // args: the argument value as the page sent it; a value that is not an object has no
  // members. bytes_payload: the page sent raw bytes, which carry no keys at all.
  ArgumentReader(std::string_view command, const nlohmann::json &args, bool bytes_payload)
      : command_(command), args_(args), bytes_(bytes_payload) {}
  // Over arguments that the reader may take texts out of (take_text).
  ArgumentReader(std::string_view command, nlohmann::json &args, bool bytes_payload)
      : command_(command), args_(args), bytes_(bytes_payload), may_take_(true) {}

  // Required text: absent and null are refused.
  Result<std::string> text(std::string_view key) const;
  // The same checks and errors as text(); when the reader may change the arguments, the text is
  // moved out instead of copied (the member is left holding an unspecified string). For large
  // texts, read once.
  Result<std::string> take_text(std::string_view key);
  // Optional text and boolean: absent and null both mean "not given".
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  // Any JSON number, rounded to the nearest 32-bit float.
  Result<float> f32(std::string_view key) const;

private:
  const nlohmann::json *member(std::string_view key) const;
  Result<const nlohmann::json *> text_member(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string bytes_error(std::string_view key) const;
  std::string invalid(std::string_view key, const nlohmann::json &got,
                      std::string_view expected) const;

  std::string command_;
  const nlohmann::json &args_;
  bool bytes_;
  bool may_take_ = false;
};

// How a JSON value is named in a decoding error: `null`, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe_json(const nlohmann::json &value);

} // namespace fernwick::app
