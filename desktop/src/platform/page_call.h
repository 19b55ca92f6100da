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

namespace fernwick::platform {

// A command's answer to the page: a JSON value (null for nothing) or one plain error text.
using CommandResult = Result<Json>;

// The page's answer for a command body's result: its value as JSON (null for none), or its
// error text.
template <class T> CommandResult to_command_result(Result<T> result) {
  if (!result)
    return Unexpected(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*result));
  }
}

// A command call from a page.
struct PageCall {
  std::string window_label;
  // Address of the calling page as the webview itself reports it; empty when the shell cannot
  // vouch for it. Never taken from anything the page's scripts send.
  std::string page_url;
  std::string command;
  // The argument value as the page sent it. Unlike the answers (Json), it does not keep member
  // order: commands read their arguments by key, and the ordered type finds and inserts members
  // by a linear search, so an argument object of a few hundred thousand keys would take minutes
  // to parse (about 1 s for 40,000 keys against 23 ms unordered).
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false; // the page sent raw bytes instead of a JSON argument object
};

// Answers one call. Callable once, from any thread; the answer reaches the page through the
// main thread. Further calls are ignored.
using Responder = std::function<void(CommandResult)>;

} // namespace fernwick::platform
