#pragma once

// Keyboard input as a person types it, through the X server's XTEST extension. Kept apart from
// the tests because Xlib's macros (None, Bool, Status) clash with GoogleTest's names.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace fernwick::test {

// Whether the display named by DISPLAY can be opened.
bool display_opens();

// Waits up to `limit` for a shown top-level window of process `pid`, gives it the keyboard
// focus and presses Ctrl+Q. Returns what went wrong, or nothing.
std::optional<std::string> press_ctrl_q(pid_t pid, std::chrono::milliseconds limit);

} // namespace fernwick::test
