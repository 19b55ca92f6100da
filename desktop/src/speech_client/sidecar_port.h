#pragma once

// The sidecar listens on a fixed loopback port. A sidecar left running by an earlier desktop
// program that was killed before it could end it (or by an older build) still holds that port;
// the next launch must not leave the page talking to it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fernwick::speech_client {

// Makes sure a new sidecar can bind `port`. A holder that runs the bundled executable `exe` and
// whose parent is not a running copy of this desktop program is an orphan of ours: it is killed
// (logged). Any other holder (another running desktop program's sidecar, another program) is
// left alone and named in the log. True when the port is free for a new sidecar.
bool claim_sidecar_port(const std::filesystem::path &exe, std::uint16_t port,
                        const std::function<void(const std::string &)> &log);

} // namespace fernwick::speech_client
