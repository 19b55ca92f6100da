// Placeholder until the speech client lands.
#include "speech_client/tts_local.h"
#include "speech_client/tts_sidecar.h"

namespace fernwick {
TtsSidecar::TtsSidecar() = default;
TtsSidecar::~TtsSidecar() = default;
void launch_tts_sidecar(AppHandle&) {}
void kill_tts_sidecar(AppHandle&) {}
}  // namespace fernwick

namespace fernwick::speech_client {
CommandResult tts_local(const std::string&, const std::string&, const std::string&, float) {
  return CommandResult::error("not built yet");
}
}  // namespace fernwick::speech_client
