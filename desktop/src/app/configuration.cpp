/*
 * Supplies the configuration chosen at compile time and checks it before the application relies on
 * it. build_time() only fills in values; check() stops at the first problem, so its error names
 * one fault even when there are several.
 */
#include "app/configuration.h"

#include <fmt/format.h>

#include "app/origin.h"
#include "tessra/build_config.h"

namespace fernwick::app {

Configuration Configuration::build_time() {
  Configuration c;
  c.identifier = tessra::kAppIdentifier;
#if FERNWICK_FRONTEND_DEV
  // The development and release builds load different origins, but production_origin below is the
  // same in both, so a development build grants two origins.
  c.frontend_url = std::string(tessra::kDevelopmentOrigin) + "/app";
#else
  c.frontend_url = std::string(tessra::kProductionOrigin) + "/app";
#endif
  c.production_origin = tessra::kProductionOrigin;

  WindowConfig main;
  main.label = kMainWindow;
  main.width = 1280;
  main.height = 860;
  main.min_width = 980;
  main.min_height = 700;
  main.title = "";
  main.title_hidden = true;
  main.background = {255, 255, 255, 255};
  c.windows.push_back(main);

  c.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return c;
}

Result<void> Configuration::check() const {
  const auto frontend = parse_origin(frontend_url);
  if (!frontend)
    return Unexpected(
        fmt::format("front-end address \"{}\" is not an http(s) address", frontend_url));
  const auto production = parse_origin(production_origin);
  // The remote grant must be https, while the front end above may also use plain http, as a local
  // development server does.
  if (!production || production->scheme != "https") {
    return Unexpected(
        fmt::format("production origin \"{}\" is not an https origin", production_origin));
  }
  if (windows.empty())
    return Unexpected("no window configured");
  return {};
}

} // namespace fernwick::app
