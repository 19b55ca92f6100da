#pragma once

// The link opener: a click listener added to every page that hands qualifying link clicks to
// the system's default handler, and the command it calls, limited to the configured scope.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/page_call.h"
#include "platform/process/opener.h"

namespace fernwick::app {

class LinkOpener {
public:
  static constexpr std::string_view kOpenCommand = "plugin:opener|open_url";

  LinkOpener(platform::Opener &opener, std::vector<std::string> scope)
      : opener_(opener), scope_(std::move(scope)) {}

  // The command behind a link click: {"url": text}. Opens without waiting for the opened
  // application; refuses links outside the scope with "Not allowed to open url {url}".
  platform::CommandResult open(const nlohmann::json &args, bool bytes_payload);

  // The click listener. It runs in the shell's isolated script world, so it sees the page's
  // DOM but the page cannot change or call it.
  static const char *click_script();

private:
  platform::Opener &opener_;
  std::vector<std::string> scope_;
};

} // namespace fernwick::app
