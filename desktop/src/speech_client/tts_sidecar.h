#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace fernwick::speech_client {

// Managed state: a mutex around the optional handle of the speech sidecar child process.
class TtsSidecar {
public:
  TtsSidecar();
  ~TtsSidecar();
  TtsSidecar(const TtsSidecar &) = delete;
  TtsSidecar &operator=(const TtsSidecar &) = delete;

  // Stores the child's process id and the write end of its lifeline pipe (or -1), replacing an
  // earlier pair: that child is released, not killed, and with its lifeline closed it ends by
  // itself. A child that ends by itself (a stored or a released one) is reaped at once, so it
  // never lingers as a zombie, and its exit status is logged as one "[tts] " line; nothing
  // starts it again.
  void store(pid_t pid, int lifeline = -1);
  // Takes the stored child out, SIGKILLs it and waits for it; errors (a child that has already
  // ended or been reaped) are ignored, and its lifeline is closed. The kill and the wait happen
  // under the lock, so a launch and a kill never interleave. Returns the pid that was killed.
  std::optional<pid_t> kill_and_reap();
  // The stored child, if any (none once it has ended by itself and been reaped).
  std::optional<pid_t> pid() const;

private:
  // Shared with the threads that wait for each child's end, which may outlive this handle.
  // Children are told apart by a serial number: a process id can be used again.
  struct Children {
    std::mutex mutex;
    std::optional<pid_t> child;
    std::uint64_t child_serial = 0;
    int lifeline = -1;
    std::set<std::uint64_t> released; // let go by store(): reaped by their watcher alone
  };
  static void watch(std::shared_ptr<Children> children, pid_t pid, std::uint64_t serial);

  std::shared_ptr<Children> children_;
};

// The two folders a launch needs; either is empty when the shell cannot tell.
struct SidecarFolders {
  std::optional<std::filesystem::path> resources; // where "resources/..." paths resolve
  std::optional<std::filesystem::path> data;      // the application's data folder
};

// The set-up step's work: launches the sidecar from the resources and stores it in `sidecar`;
// never fails.
void launch_tts_sidecar(TtsSidecar &sidecar, const SidecarFolders &folders);
// On the exit event: kills and reaps the sidecar, if one was started.
void kill_tts_sidecar(TtsSidecar &sidecar);

} // namespace fernwick::speech_client
