/*
 * Turns the JSON arguments of a page call into typed values or an error text that names the
 * command and key. The decoders check in one order: a bytes payload fails first, then an absent
 * key is handled, then the type is compared. A value is extracted only after its type is known, so
 * a wrong type becomes a failure result and not a JSON exception.
 */
#include "shell/arguments.h"

#include <fmt/format.h>

namespace fernwick::shell {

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
    // The replace handler matters because dump throws on invalid UTF-8 by default, and this text
    // is built while another error is being reported.
    return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  case nlohmann::json::value_t::array:
    return "sequence";
  case nlohmann::json::value_t::object:
    return "map";
  default:
    return "unsupported value";
  }
}

// Gives null both for an absent key and for arguments that are not an object. A key whose value is
// JSON null still gives a pointer, which the optional decoders test separately. The pointer refers
// into args_ and is not a copy.
const nlohmann::json *ArgumentReader::member(std::string_view key) const {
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

// For example, the string fast under key speed of tts_local gives: invalid args `speed` for
// command `tts_local`: invalid type: string "fast", expected f32.
std::string ArgumentReader::invalid(std::string_view key, const nlohmann::json &got,
                                    std::string_view expected) const {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command_, describe_json(got), expected);
}

// The key is required, so JSON null is a type error here, not an absent value.
Decoded<std::string> ArgumentReader::text(std::string_view key) const {
  using D = Decoded<std::string>;
  if (bytes_)
    return D::failure(bytes_error(key));
  const auto *v = member(key);
  if (!v)
    return D::failure(missing(key));
  if (!v->is_string())
    return D::failure(invalid(key, *v, "a string"));
  return D::value(v->get<std::string>());
}

Decoded<std::optional<std::string>> ArgumentReader::optional_text(std::string_view key) const {
  using D = Decoded<std::optional<std::string>>;
  if (bytes_)
    return D::failure(bytes_error(key));
  const auto *v = member(key);
  if (!v || v->is_null())
    return D::value(std::nullopt);
  if (!v->is_string())
    return D::failure(invalid(key, *v, "a string"));
  return D::value(v->get<std::string>());
}

// Absent and null both become nullopt, which stays distinct from an explicit false.
Decoded<std::optional<bool>> ArgumentReader::optional_bool(std::string_view key) const {
  using D = Decoded<std::optional<bool>>;
  if (bytes_)
    return D::failure(bytes_error(key));
  const auto *v = member(key);
  if (!v || v->is_null())
    return D::value(std::nullopt);
  if (!v->is_boolean())
    return D::failure(invalid(key, *v, "a boolean"));
  return D::value(v->get<bool>());
}

Decoded<float> ArgumentReader::f32(std::string_view key) const {
  using D = Decoded<float>;
  if (bytes_)
    return D::failure(bytes_error(key));
  const auto *v = member(key);
  if (!v)
    return D::failure(missing(key));
  // Whole numbers are accepted because JSON text such as 1 is stored as an integer, not a float.
  // Signed and unsigned are read separately, as the upper half of the unsigned range does not fit
  // in int64_t.
  switch (v->type()) {
  case nlohmann::json::value_t::number_integer:
    return D::value(static_cast<float>(v->get<std::int64_t>()));
  case nlohmann::json::value_t::number_unsigned:
    return D::value(static_cast<float>(v->get<std::uint64_t>()));
  case nlohmann::json::value_t::number_float:
    return D::value(static_cast<float>(v->get<double>()));
  default:
    return D::failure(invalid(key, *v, "f32"));
  }
}

} // namespace fernwick::shell
