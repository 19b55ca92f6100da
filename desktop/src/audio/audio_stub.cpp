// Placeholder until the audio engine lands: every command answers that it is not built.
#include "audio/audio_commands.h"
#include "audio/audio_engine.h"
#include "platform/audio_host.h"

namespace fernwick::audio {
namespace {
// Every command below answers through this one helper, so they share the same error text and look
// at none of their arguments.
CommandResult not_built() { return CommandResult::error("audio engine not built yet"); }
}  // namespace
// The host parameter is unnamed and ignored, which is why the null from make_default_audio_host is
// acceptable here.
std::unique_ptr<AudioEngine> AudioEngine::spawn(std::shared_ptr<platform::AudioHost>) {
  return std::make_unique<AudioEngine>();
}
AudioEngine::~AudioEngine() = default;
CommandResult audio_list_devices(AudioEngine&) { return not_built(); }
CommandResult audio_start_capture(AudioEngine&, std::optional<std::string>) { return not_built(); }
CommandResult audio_stop_capture(AudioEngine&) { return not_built(); }
CommandResult audio_take_capture(AudioEngine&) { return not_built(); }
CommandResult audio_play(AudioEngine&, const std::string&, const std::string&,
                         std::optional<std::string>, std::optional<bool>) {
  return not_built();
}
CommandResult audio_status(AudioEngine&) { return not_built(); }
}  // namespace fernwick::audio

namespace fernwick::platform {
// Null is enough while spawn drops its argument; an engine that calls into the host would need a
// real one returned from here.
std::shared_ptr<AudioHost> make_default_audio_host() { return nullptr; }
}  // namespace fernwick::platform
