#pragma once

// The application's configuration, fixed when the program is built: the identifier, the address
// the window loads, the window and the page's rights.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace fernwick::app {

inline constexpr const char *kProductName = "Tessra";
inline constexpr const char *kMainWindow = "main";

struct WindowConfig {
  std::string label;
  bool create = true;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0; // no maximum
  bool centered = true;
  std::string title;
  bool title_hidden = false;
  bool decorations = true;
  platform::Rgba background;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focused = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool incognito = false; // false: the page's storage persists between runs
  bool zoom_hotkeys = false;
};

struct Configuration {
  std::string identifier; // reverse-DNS; names the application data directory
  // The address the window loads: the development server in a development build, the
  // production origin followed by "/app" in a release build.
  std::string frontend_url;
  // The remote grant: every page of this origin, whatever its path.
  std::string production_origin;
  std::vector<WindowConfig> windows;
  // Links the link opener may open (patterns where "*" matches any text).
  std::vector<std::string> opener_scope;

  // The configuration this build was made with.
  static Configuration build_time();

  // The error text when the addresses cannot serve as the window's page and the grants.
  Result<void> check() const;
};

} // namespace fernwick::app
