/*
 * Checks the caller's rights before looking at the command, so a refused page gets the same answer
 * whether or not the command exists. The two event commands and the link opener are answered here
 * at once; other names go to the dispatcher, which may answer later from a worker.
 */
#include "app/call_router.h"

#include <algorithm>
#include <cctype>

#include "app/arguments.h"

namespace fernwick::app {
namespace {

bool valid_event_name(const std::string &name) {
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

} // namespace

void CallRouter::route(platform::PageCall call, const platform::Responder &respond) {
  if (!access_.allows(call.window_label, call.page_url)) {
    respond(Unexpected(AccessControl::refusal(call.command)));
    return;
  }
  if (call.command == kListen)
    return respond(listen(call));
  if (call.command == kUnlisten)
    return respond(unlisten(call));
  if (call.command == LinkOpener::kOpenCommand) {
    return respond(opener_.open(call.args, call.bytes_payload));
  }
  // The name is copied first because the call is moved into dispatch() even when no command
  // matches, and the error text still needs it.
  std::string command = call.command;
  if (!dispatcher_.dispatch(std::move(call), respond)) {
    respond(Unexpected("Command " + command + " not found"));
  }
}

// Handlers live in the page; the shell hands out ids so that a page can only listen after its
// rights were checked, and events reach only pages of the granted origins.
platform::CommandResult CallRouter::listen(const platform::PageCall &call) {
  const ArgumentReader args(call.command, call.args, call.bytes_payload);
  auto event = args.text("event");
  if (!event)
    return Unexpected(std::move(event).error());
  if (!valid_event_name(*event)) {
    return Unexpected("invalid args `event` for command `" + call.command +
                      "`: event names hold only letters, digits, '-', '/', ':' and '_'");
  }
  // Ids count up from 1 without a lock, since route() runs on the main thread; a refused call uses
  // none up.
  return Json(next_listener_++);
}

platform::CommandResult CallRouter::unlisten(const platform::PageCall &call) {
  const ArgumentReader args(call.command, call.args, call.bytes_payload);
  auto event = args.text("event");
  if (!event)
    return Unexpected(std::move(event).error());
  // The router keeps no list of listeners, so once the event argument has been read there is
  // nothing to remove.
  return Json(nullptr);
}

} // namespace fernwick::app
