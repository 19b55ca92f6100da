/*
 * Scans a folder's entry names for a prefix; a missing or unreadable folder sets the error code
 * and so counts as no match.
 */
#include "platform/gtk/render_device.h"

#include <string_view>

namespace fernwick::platform::gtk {

bool has_render_node(const std::filesystem::path &dri) {
  std::error_code error;
  std::filesystem::directory_iterator it(dri, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD"))
      return true;
  }
  return false;
}

} // namespace fernwick::platform::gtk
