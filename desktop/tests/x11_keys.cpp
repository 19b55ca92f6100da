#include "x11_keys.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

#include "test_support.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;

// The program's top-level window as the X server sees it (found by its _NET_WM_PID), once it is
// shown.
std::optional<Window> shown_window_of(Display *display, pid_t pid) {
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == None)
    return std::nullopt;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      XWindowAttributes attributes{};
      if (static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data)) == pid &&
          XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (data)
      XFree(data);
  }
  if (children)
    XFree(children);
  return found;
}

} // namespace

bool display_opens() {
  Display *display = XOpenDisplay(nullptr);
  if (display)
    XCloseDisplay(display);
  return display != nullptr;
}

std::optional<std::string> press_ctrl(pid_t pid, char letter, std::chrono::milliseconds limit) {
  Display *display = XOpenDisplay(nullptr);
  if (!display)
    return "cannot open the display";
  // Other programs' windows come and go while the tree is read; Xlib's default handler would end
  // this process on the error a vanished window gives. Such a window is simply not the one.
  const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  std::optional<std::string> problem;
  std::optional<Window> window;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    problem = "the display has no XTEST extension";
  } else if (!eventually([&] { return (window = shown_window_of(display, pid)).has_value(); },
                         limit)) {
    problem = "the program showed no window in time";
  } else {
    XSetInputFocus(display, *window, RevertToParent, CurrentTime);
    XWarpPointer(display, None, *window, 0, 0, 0, 0, 100, 100);
    XSync(display, False);
    std::this_thread::sleep_for(200ms); // let the toolkit take the focus change
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    // The keysyms of the lower-case ASCII letters are their character codes.
    const KeyCode key = XKeysymToKeycode(display, KeySym(letter));
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  return problem;
}

} // namespace fernwick::test
