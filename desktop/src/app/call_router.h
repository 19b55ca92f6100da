#pragma once

// Every call from a page passes here first: the caller's rights are checked, then the call
// goes to the event commands, the link opener or the program's commands.

#include <cstdint>

#include "app/access_control.h"
#include "app/dispatcher.h"
#include "app/link_opener.h"
#include "platform/shell.h"

namespace fernwick::app {

class CallRouter {
public:
  static constexpr std::string_view kListen = "plugin:event|listen";
  static constexpr std::string_view kUnlisten = "plugin:event|unlisten";

  CallRouter(const AccessControl &access, Dispatcher &dispatcher, LinkOpener &opener)
      : access_(access), dispatcher_(dispatcher), opener_(opener) {}

  // Main thread. Answers exactly once through respond (possibly later, from a worker).
  void route(platform::PageCall call, const platform::Responder &respond);

private:
  platform::CommandResult listen(const platform::PageCall &call);
  platform::CommandResult unlisten(const platform::PageCall &call);

  const AccessControl &access_;
  Dispatcher &dispatcher_;
  LinkOpener &opener_;
  std::int64_t next_listener_ = 1;
};

} // namespace fernwick::app
