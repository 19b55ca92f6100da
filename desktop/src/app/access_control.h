#pragma once

// The page's rights: the program's commands, event listening and the link opener are served
// only to pages of the front-end origin or of the production origin, shown in the window
// "main". Any other caller is refused before anything runs.

#include <string>
#include <string_view>
#include <vector>

#include "app/configuration.h"
#include "app/origin.h"

namespace fernwick::app {

class AccessControl {
public:
  explicit AccessControl(const Configuration &config);

  // page_url is the address the webview reports for the calling page.
  bool allows(std::string_view window_label, std::string_view page_url) const;

  // The granted origins as browsers write them ("http://localhost:3000").
  std::vector<std::string> granted_origins() const;

  static std::string refusal(std::string_view command);

private:
  std::vector<Origin> origins_;
  std::string window_;
};

// Whether a link matches one of the patterns, where "*" stands for any text.
bool matches_scope(std::string_view url, const std::vector<std::string> &patterns);

} // namespace fernwick::app
