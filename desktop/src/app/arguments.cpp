/*
 * Turns members of a page's JSON arguments into typed values, or into the error text the page
 * receives. Each reader refuses a bytes payload first, then looks up the key, then checks the
 * type; required readers refuse an absent key, while optional ones give an empty value for absent
 * or null. Values are handed out as copies, except that take_text() may move a string out of the
 * arguments, which the reader refers to but does not own.
 */
#include "app/arguments.h"

#include <fmt/format.h>

namespace fernwick::app {

std::string describe_json(const nlohmann::json &value) {
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return "null";
  case nlohmann::json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case nlohmann::json::value_t::number_integer:
  case nlohmann::json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.dump());
  case nlohmann::json::value_t::number_float:
    return fmt::format("floating point `{}`", value.dump());
  case nlohmann::json::value_t::string:
    // dump() adds the quotes and escapes. The replace handler is needed because the default one
    // throws on invalid UTF-8, which would turn an error message into an exception.
    return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  case nlohmann::json::value_t::array:
    return "sequence";
  case nlohmann::json::value_t::object:
    return "map";
  default:
    return "unsupported value";
  }
}

const nlohmann::json *ArgumentReader::member(std::string_view key) const {
  // The returned pointer refers into args_, so it holds only while the caller's arguments exist. A
  // null pointer means there is no such key; a member holding JSON null gives a real pointer.
  if (!args_.is_object())
    return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string ArgumentReader::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string ArgumentReader::bytes_error(std::string_view key) const {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key);
}

std::string ArgumentReader::invalid(std::string_view key, const nlohmann::json &got,
                                    std::string_view expected) const {
  // A string "fast" given as the speed of tts_local reads: invalid args `speed` for command
  // `tts_local`: invalid type: string "fast", expected f32.
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command_, describe_json(got), expected);
}

Result<const nlohmann::json *> ArgumentReader::text_member(std::string_view key) const {
  if (bytes_)
    return Unexpected(bytes_error(key));
  const auto *v = member(key);
  if (!v)
    return Unexpected(missing(key));
  // An explicit null gets past the missing check and is refused here, as "invalid type: null,
  // expected a string".
  if (!v->is_string())
    return Unexpected(invalid(key, *v, "a string"));
  return v;
}

Result<std::string> ArgumentReader::text(std::string_view key) const {
  auto v = text_member(key);
  if (!v)
    return Unexpected(std::move(v).error());
  return (*v)->get<std::string>();
}

Result<std::string> ArgumentReader::take_text(std::string_view key) {
  auto v = text_member(key);
  if (!v)
    return Unexpected(std::move(v).error());
  if (!may_take_)
    return (*v)->get<std::string>();
  // Built over a non-const value (the second constructor), so the member may be changed.
  return std::move(const_cast<nlohmann::json *>(*v)->get_ref<std::string &>());
}

Result<std::optional<std::string>> ArgumentReader::optional_text(std::string_view key) const {
  if (bytes_)
    return Unexpected(bytes_error(key));
  const auto *v = member(key);
  if (!v || v->is_null())
    return std::nullopt;
  if (!v->is_string())
    return Unexpected(invalid(key, *v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<bool>> ArgumentReader::optional_bool(std::string_view key) const {
  if (bytes_)
    return Unexpected(bytes_error(key));
  const auto *v = member(key);
  if (!v || v->is_null())
    return std::nullopt;
  if (!v->is_boolean())
    return Unexpected(invalid(key, *v, "a boolean"));
  return v->get<bool>();
}

Result<float> ArgumentReader::f32(std::string_view key) const {
  if (bytes_)
    return Unexpected(bytes_error(key));
  const auto *v = member(key);
  if (!v)
    return Unexpected(missing(key));
  // Whole numbers are accepted too, so 1 works like 1.0. A float holds every integer exactly only
  // up to 16777216; 16777217 becomes 16777216.
  switch (v->type()) {
  case nlohmann::json::value_t::number_integer:
    return static_cast<float>(v->get<std::int64_t>());
  case nlohmann::json::value_t::number_unsigned:
    return static_cast<float>(v->get<std::uint64_t>());
  case nlohmann::json::value_t::number_float:
    return static_cast<float>(v->get<double>());
  default:
    return Unexpected(invalid(key, *v, "f32"));
  }
}

} // namespace fernwick::app
