/*
 * Frees the sidecar's port before a launch where that may be done, and reports whether it is free.
 * A first pass over the port's listeners ends those that pass the orphan test. If the port is
 * still held, a second pass ends nothing: it logs who holds the port and refuses the launch.
 */
#include "speech_client/sidecar_port.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/process/port_owner.h"

namespace fernwick::speech_client {
namespace {
using namespace std::chrono_literals;

// An unknown parent counts as "not an orphan", so a process is not ended on missing information.
bool orphan_of_ours(pid_t pid, const std::filesystem::path &exe) {
  if (!platform::runs_file(pid, exe))
    return false;
  const std::optional<pid_t> parent = platform::parent_of(pid);
  return parent && !platform::runs_our_program(*parent);
}

// The kernel cuts comm to 15 characters; the result is empty if the process has already gone.
std::string program_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool wait_until_free(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!platform::loopback_port_free(port)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

} // namespace

bool claim_sidecar_port(const std::filesystem::path &exe, std::uint16_t port,
                        const std::function<void(const std::string &)> &log) {
  if (platform::loopback_port_free(port))
    return true;
  const std::string port_text = std::to_string(port);
  bool ended_one = false;
  for (const pid_t pid : platform::port_listeners(port)) {
    const auto still_orphan = [&exe](pid_t p) { return orphan_of_ours(p, exe); };
    // A pid can be reused once its process ends, so the test is handed to the kill as well.
    if (still_orphan(pid) && platform::kill_process_if(pid, still_orphan, 2s)) {
      log("[tts] ended an earlier sidecar left running (pid " + std::to_string(pid) +
          ") that held port " + port_text);
      ended_one = true;
    }
  }
  // The listening socket closes as the process ends; give the kernel a moment.
  if (ended_one && wait_until_free(port, 2s))
    return true;

  // Listed afresh, since the first pass may have ended some. Each branch leads to the return, so
  // just the first holder is named.
  for (const pid_t pid : platform::port_listeners(port)) {
    if (orphan_of_ours(pid, exe)) {
      log("[tts] port " + port_text + " is held by an earlier sidecar (pid " + std::to_string(pid) +
          ") that did not end — no sidecar started");
    } else if (platform::runs_file(pid, exe)) {
      log("[tts] port " + port_text + " is served by the sidecar of another running " +
          "fernwick-desktop (pid " + std::to_string(pid) + ") — no sidecar started");
    } else {
      log("[tts] port " + port_text + " is held by another program (pid " + std::to_string(pid) +
          ", " + program_name(pid) + ") — no sidecar started");
    }
    return false;
  }
  // Reached when the port is taken but the second listing names no process.
  log("[tts] port " + port_text + " is held by another user's program — no sidecar started");
  return false;
}

} // namespace fernwick::speech_client
