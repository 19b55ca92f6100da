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
// focus and presses Ctrl with the key of `letter` (a lower-case ASCII letter). Returns what went
// wrong, or nothing.
std::optional<std::string> press_ctrl(pid_t pid, char letter, std::chrono::milliseconds limit);

inline std::optional<std::string> press_ctrl_q(pid_t pid, std::chrono::milliseconds limit) {
  return press_ctrl(pid, 'q', limit);
}

} // namespace fernwick::test
