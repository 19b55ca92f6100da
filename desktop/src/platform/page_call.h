#pragma once

// The vocabulary of a call from the page: the call as the shell receives it, the answer a
// command gives, and the responder that carries the answer back.

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/result.h"

namespace fernwick {

// A command's answer to the page: a JSON value (null for nothing) or one plain error text.
class CommandResult {
public:
  static CommandResult ok(Json value = nullptr) {
    return CommandResult(std::move(value), {}, false);
  }
  static CommandResult error(std::string text) {
    return CommandResult(nullptr, std::move(text), true);
  }
  // The page's answer for a command body's result: its value as JSON (null for none), or its
  // error text.
  template <class T> static CommandResult of(Result<T> result) {
    if (!result)
      return error(std::move(result).error());
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return ok(Json(std::move(*result)));
    }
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

namespace fernwick::platform {

// A command call from a page.
struct PageCall {
  std::string window_label;
  // Address of the calling page as the webview itself reports it; empty when the shell cannot
  // vouch for it. Never taken from anything the page's scripts send.
  std::string page_url;
  std::string command;
  nlohmann::json args = nlohmann::json::object(); // the argument value as the page sent it
  bool bytes_payload = false; // the page sent raw bytes instead of a JSON argument object
};

// Answers one call. Callable once, from any thread; the answer reaches the page through the
// main thread. Further calls are ignored.
using Responder = std::function<void(CommandResult)>;

} // namespace fernwick::platform
