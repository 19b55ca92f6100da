#pragma once

// The sidecar's side of its lifeline to the desktop program (tessra/sidecar_lifeline.h): ends the
// process when the program that started it is gone.

namespace tessra {

// Starts the watch when the lifeline variable names an open descriptor (3 or above); otherwise
// the sidecar runs on its own, as when started by hand.
void watch_parent_pipe();

} // namespace tessra
