/*
 * Writes a short report to a stream in the order machine, WebKit, display, so a run with no
 * display still gets the first parts. The helpers gather one fact each and answer a placeholder
 * ("?", "unknown", "unset" or -1) when it can't be had, so one absent fact doesn't stop the rest.
 * The memory measurement does real work, writing through two 64 MiB mappings, and runs after the
 * load average has been read.
 */
#include "machine_facts.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace fernwick::bench {
namespace {

// The search is anchored at position 0, so a line matches only when it starts with the prefix,
// which is cut off the result. The empty default prefix matches the first line whole. A file that
// can't be opened yields no lines and ends at "?".
std::string first_line_of(const char *path, const std::string &prefix = {}) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0)
      return line.substr(prefix.size());
  }
  return "?";
}

} // namespace

double load_average_now() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

namespace {

// The time the first write to a fresh 4 KiB page costs, in microseconds: with plain pages and
// with pages advised for transparent huge pages.
std::pair<double, double> first_touch_us() {
  constexpr std::size_t size = std::size_t(64) << 20;
  auto measure = [&](bool huge) {
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
      return -1.0;
    // The advice has to come before the first write, since that write is what makes the kernel
    // back the page.
    if (huge)
      madvise(memory, size, MADV_HUGEPAGE);
    const auto start = std::chrono::steady_clock::now();
    // One byte per 4096 is enough to fault each page in; volatile keeps the compiler from dropping
    // writes nobody reads.
    for (std::size_t at = 0; at < size; at += 4096)
      static_cast<volatile char *>(memory)[at] = 1;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    munmap(memory, size);
    // The total is spread over 64 MiB / 4096 = 16384 pages in both cases, even where one huge page
    // serves many writes.
    return us / double(size / 4096);
  };
  const double plain = measure(false);
  return {plain, measure(true)};
}

const char *jit_option() {
  gboolean on = FALSE;
  if (!jsc_options_get_boolean(JSC_OPTIONS_USE_JIT, &on))
    return "unknown";
  return on ? "on" : "off";
}

// A variable that is set but empty comes back as "", not as the fallback.
const char *env_or(const char *name, const char *fallback = "unset") {
  const char *value = std::getenv(name);
  return value ? value : fallback;
}

} // namespace

void print_machine_facts(FILE *out) {
  utsname u{};
  uname(&u);
  std::fprintf(out, "machine: %s, %ld cores, kernel %s, load average (1 min) %.2f\n",
               first_line_of("/proc/cpuinfo", "model name\t: ").c_str(),
               sysconf(_SC_NPROCESSORS_ONLN), u.release, load_average_now());
  const auto [plain, huge] = first_touch_us();
  // 256 pages make a MB, so 0.5 us per page prints as 0.13 ms per MB.
  std::fprintf(out,
               "machine: first write to a fresh 4 KiB page %.2f us (%.2f ms per MB); with huge "
               "pages advised %.3f us; transparent huge pages: %s\n",
               plain, plain * 256 / 1000, huge,
               first_line_of("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
  std::fprintf(out,
               "webkit: WebKitGTK %u.%u.%u, JavaScriptCore JIT %s (useJIT option; JSC_useJIT=%s)\n",
               webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
               jit_option(), env_or("JSC_useJIT"));
  std::fprintf(out,
               "webkit: WEBKIT_DISABLE_COMPOSITING_MODE=%s WEBKIT_DISABLE_DMABUF_RENDERER=%s "
               "LIBGL_ALWAYS_SOFTWARE=%s\n",
               env_or("WEBKIT_DISABLE_COMPOSITING_MODE"), env_or("WEBKIT_DISABLE_DMABUF_RENDERER"),
               env_or("LIBGL_ALWAYS_SOFTWARE"));
  GdkDisplay *display = gtk_init_check(nullptr, nullptr) ? gdk_display_get_default() : nullptr;
  if (!display) {
    std::fprintf(out, "display: none\n");
    return;
  }
  GdkScreen *screen = gdk_display_get_default_screen(display);
  GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
  // X11 may name no primary monitor; with no monitor at all the area stays 0x0.
  if (!monitor)
    monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  if (monitor)
    gdk_monitor_get_geometry(monitor, &area);
  bool glx = false;
  // The Xlib handle exists only for an X11 display, so on other backends GLX reads "no".
  if (GDK_IS_X11_DISPLAY(display)) {
    int opcode = 0, event = 0, error = 0;
    glx = XQueryExtension(gdk_x11_display_get_xdisplay(display), "GLX", &opcode, &event, &error);
  }
  std::fprintf(out, "display: %s, %dx%d, depth %d, GLX %s\n", gdk_display_get_name(display),
               area.width, area.height, gdk_visual_get_depth(gdk_screen_get_system_visual(screen)),
               glx ? "yes" : "no");
}

} // namespace fernwick::bench
