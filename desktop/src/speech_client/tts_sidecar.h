#pragma once

namespace fernwick {

class AppHandle;

// Managed state: a mutex around the optional handle of the speech sidecar child process.
class TtsSidecar {
 public:
  TtsSidecar();
  ~TtsSidecar();
};

// The set-up step's work: launches the sidecar from the resources; never fails.
void launch_tts_sidecar(AppHandle& app);
// On the exit event: kills and reaps the sidecar, if one was started.
void kill_tts_sidecar(AppHandle& app);

}  // namespace fernwick
