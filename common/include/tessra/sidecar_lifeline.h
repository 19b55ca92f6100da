#pragma once

// How the desktop program ties its speech sidecar's life to its own, portably: it hands the
// sidecar the read end of a pipe as the descriptor named by this variable and keeps the only
// write end. When the program ends in any way the system closes that end, the sidecar reads end
// of file and ends too.

namespace tessra {

inline constexpr const char *kParentPipeVariable = "TESSRA_PARENT_PIPE_FD";

} // namespace tessra
