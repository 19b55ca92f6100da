#include "app/app_commands.h"

#include "app/configuration.h"
#include "tessra/build_config.h"

namespace fernwick::app {

Result<Json> app_info() {
  // The web app reads "platform" to pick the desktop integration; the product is the macOS
  // application, and this build stands in for it.
  Json info = Json::object();
  info["version"] = tessra::kVersion;
  info["name"] = kProductName;
  info["platform"] = "macos";
  return info;
}

Result<void> open_url(platform::Opener &opener, const std::string &url) {
  if (auto passable = platform::refuse_unpassable_target(url); !passable)
    return passable;
  return opener.open_and_wait(url);
}

} // namespace fernwick::app
