/*
 * Carries out the page's audio commands against the engine. Starting, stopping and playing only
 * queue a message for the audio thread, so success means the message was accepted, not that the
 * device did it. Taking a capture and reading the status use the cells shared with that thread
 * directly.
 */
#include "audio/audio_commands.h"

#include "audio/audio_engine.h"
#include "audio/device_select.h"
#include "audio/play_decode.h"
#include "audio/take_capture.h"
#include "platform/audio_host.h"

namespace fernwick::audio {
namespace {

constexpr const char *kThreadGone = "audio thread is gone";

} // namespace

Result<Json> audio_list_devices(AudioEngine &engine) { return list_devices(engine.host()); }

Result<void> audio_start_capture(AudioEngine &engine, std::optional<std::string> device) {
  {
    // Old samples are cleared before the start message is sent, so the clearing cannot remove what
    // the new capture records. A poisoned buffer is left as it is.
    CaptureBuffer &buffer = *engine.shared().buffer;
    PoisonMutex::Lock lock(buffer.mutex);
    if (!lock.poisoned())
      buffer.samples.clear();
  }
  if (!engine.send(StartCapture{std::move(device)}))
    return Unexpected(kThreadGone);
  return {};
}

Result<void> audio_stop_capture(AudioEngine &engine) {
  if (!engine.send(StopCapture{}))
    return Unexpected(kThreadGone);
  return {};
}

Result<Json> audio_take_capture(AudioEngine &engine) {
  return take_capture(*engine.shared().buffer, *engine.shared().sample_rate);
}

Result<void> audio_play(AudioEngine &engine, const std::string &wav, const std::string &role,
                        std::optional<std::string> device, std::optional<bool> guard) {
  const auto output_role = parse_output_role(role);
  if (!output_role) {
    return Unexpected("unknown output role '" + role + "' (want 'listen' or 'speak')");
  }
  // Without an explicit guard, it is raised for the speak role and not for listen.
  const bool raise_guard = guard.value_or(*output_role == OutputRole::Speak);
  // Decoding here, before anything is queued, lets a bad WAV be reported to the caller.
  auto decoded = decode_play_audio(wav);
  if (!decoded)
    return Unexpected(std::move(decoded).error());
  Play play{std::move(decoded->samples), decoded->sample_rate, *output_role, std::move(device),
            raise_guard};
  if (!engine.send(std::move(play)))
    return Unexpected(kThreadGone);
  return {};
}

// Does not wait for queued messages, so a start just sent may not show yet.
Result<Json> audio_status(AudioEngine &engine) {
  Json status = Json::object();
  status["capturing"] = engine.shared().capturing->load(std::memory_order_relaxed);
  status["guarded"] = engine.shared().guard->load(std::memory_order_relaxed);
  return status;
}

} // namespace fernwick::audio
