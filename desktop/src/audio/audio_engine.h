#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "audio/channel.h"
#include "audio/log_sink.h"
#include "audio/messages.h"
#include "audio/shared_state.h"

namespace fernwick::platform {
class AudioHost;
}

namespace fernwick::audio {

// Owns the audio thread and the cells shared with it. Every device stream is created, kept and
// released on that thread; the commands reach it only through the channel of AudioMessage.
class AudioEngine {
public:
  // Starts the audio thread on the given host. Throws std::system_error when the thread cannot
  // be created (the program then stops with "failed to spawn thread").
  static std::unique_ptr<AudioEngine> spawn(std::shared_ptr<platform::AudioHost> host);
  // The same, with the engine's diagnostic lines going to `log` instead of standard error.
  static std::unique_ptr<AudioEngine> spawn(std::shared_ptr<platform::AudioHost> host, LogSink log);

  // Closes the channel and waits for the audio thread, which releases every stream first.
  ~AudioEngine();
  AudioEngine(const AudioEngine &) = delete;
  AudioEngine &operator=(const AudioEngine &) = delete;

  // False when the audio thread is gone.
  bool send(AudioMessage cmd);
  const Shared &shared() const { return shared_; }
  platform::AudioHost &host() { return *host_; }

  // Waits until the audio thread has handled every message sent so far (or is gone). False on
  // time-out.
  bool wait_until_idle(std::chrono::milliseconds timeout);

private:
  AudioEngine(std::shared_ptr<platform::AudioHost> host, Sender<AudioMessage> tx);

  std::shared_ptr<platform::AudioHost> host_;
  Shared shared_;
  std::optional<Sender<AudioMessage>> tx_;
  std::thread thread_;
};

} // namespace fernwick::audio
