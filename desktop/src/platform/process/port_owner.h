#pragma once

// Who holds a TCP port on this machine, and ending a process safely by its identity.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace fernwick::platform {

// Whether a server could bind 127.0.0.1:`port` now (address reuse on, as servers set it).
bool loopback_port_free(std::uint16_t port);

// The processes whose listening TCP sockets (IPv4 or IPv6, any local address) use `port`, among
// those whose descriptors this process may see (in practice: the same user's).
std::vector<pid_t> port_listeners(std::uint16_t port);

// The parent of a running process.
std::optional<pid_t> parent_of(pid_t pid);

// Whether the running process `pid` executes the file `exe` (the same file, not a copy or a
// file with the same name).
bool runs_file(pid_t pid, const std::filesystem::path &exe);

// Whether the running process `pid` executes the same file as this process.
bool runs_our_program(pid_t pid);

// Kills `pid` with SIGKILL if `still_it(pid)` holds once the process is pinned (so a process
// id reused meanwhile is never hit) and waits up to `timeout` for it to end. True when it ended.
bool kill_process_if(pid_t pid, const std::function<bool(pid_t)> &still_it,
                     std::chrono::milliseconds timeout);

} // namespace fernwick::platform
