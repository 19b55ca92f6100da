#pragma once

// A command's answer to the page: a JSON value (null for nothing) or one plain error text.
// Objects keep their members in insertion order, so a result reaches the page with its members
// in the order the command wrote them.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace fernwick {

using Json = nlohmann::ordered_json;

class CommandResult {
public:
  static CommandResult ok(Json value = nullptr) {
    return CommandResult(std::move(value), {}, false);
  }
  static CommandResult error(std::string text) {
    return CommandResult(nullptr, std::move(text), true);
  }

  bool is_ok() const { return !failed_; }
  const Json &value() const { return value_; }
  const std::string &error_text() const { return error_; }

private:
  CommandResult(Json v, std::string e, bool failed)
      : value_(std::move(v)), error_(std::move(e)), failed_(failed) {}
  Json value_;
  std::string error_;
  bool failed_;
};

} // namespace fernwick
