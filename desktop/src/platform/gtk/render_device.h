#pragma once

// Whether the machine has a GPU for WebKit to composite with. Without one (a virtual display, a
// machine without a graphics device), WebKit's GL compositing runs on a software GL driver whose
// drawing threads take the processor from the page and from this program's main loop for as long
// as the page paints, which on a small machine shows as occasional calls several times slower
// than the rest. The webview then draws without the GL compositor.

#include <filesystem>

namespace fernwick::platform::gtk {

// True when `dri` (the kernel's folder of graphics devices) holds a render node (renderD*).
bool has_render_node(const std::filesystem::path &dri = "/dev/dri");

} // namespace fernwick::platform::gtk
