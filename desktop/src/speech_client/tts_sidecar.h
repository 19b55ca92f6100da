#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace fernwick {

// Managed state: a mutex around the optional handle of the speech sidecar child process.
class TtsSidecar {
public:
  TtsSidecar();
  ~TtsSidecar();
  TtsSidecar(const TtsSidecar &) = delete;
  TtsSidecar &operator=(const TtsSidecar &) = delete;

  // Stores the child's process id and the write end of its lifeline pipe (or -1), replacing an
  // earlier pair: that child is released, not killed, and with its lifeline closed it ends by
  // itself.
  void store(pid_t pid, int lifeline = -1);
  // Takes the stored child out, SIGKILLs it and waits for it; errors (a child that has already
  // ended or been reaped) are ignored, and its lifeline is closed. The kill and the wait happen
  // under the lock, so a launch and a kill never interleave. Returns the pid that was killed.
  std::optional<pid_t> kill_and_reap();
  // The stored child, if any.
  std::optional<pid_t> pid() const;

private:
  mutable std::mutex mutex_;
  std::optional<pid_t> child_;
  int lifeline_ = -1;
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

} // namespace fernwick
