#include "shell/app_commands.h"

#include "shell/configuration.h"

namespace fernwick::shell {

CommandResult app_info() {
  // The web app reads "platform" to pick the desktop integration; the product is the macOS
  // application, and this build stands in for it.
  Json info = Json::object();
  info["version"] = kVersion;
  info["name"] = kProductName;
  info["platform"] = "macos";
  return CommandResult::ok(std::move(info));
}

CommandResult open_url(platform::Opener &opener, const std::string &url) {
  if (auto refused = platform::refuse_unpassable_target(url))
    return CommandResult::error(std::move(*refused));
  if (auto error = opener.open_and_wait(url))
    return CommandResult::error(std::move(*error));
  return CommandResult::ok();
}

} // namespace fernwick::shell
