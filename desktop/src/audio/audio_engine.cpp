/*
 * Runs the audio thread and the channel that feeds it. Commands send messages from other threads;
 * the loop takes them one at a time and passes each to the capture or playback code, with the
 * input stream and outputs living as locals of that loop. Results come back through the shared
 * cells, and failures go to the log. Closing the channel ends the loop.
 */
#include "audio/audio_engine.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "audio/capture.h"
#include "audio/playback.h"
#include "platform/audio_host.h"

namespace fernwick::audio {
namespace {

constexpr std::chrono::milliseconds kWait{40};

// Merges the lambdas into one visitor, so a message type without a handler fails to compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

void run_audio_thread(Receiver<AudioMessage> rx, Shared shared,
                      std::shared_ptr<platform::AudioHost> host, LogSink log) {
  std::unique_ptr<platform::AudioStream> input;
  Outputs outputs;
  try {
    for (;;) {
      std::optional<AudioMessage> cmd;
      const auto status = rx.receive_for(kWait, cmd);
      if (status == Receiver<AudioMessage>::Status::TimedOut)
        continue;
      if (status == Receiver<AudioMessage>::Status::Closed)
        break;
      try {
        std::visit(Overloaded{
                       [&](StartCapture &m) { start_capture(*host, shared, input, m.device, log); },
                       [&](StopCapture &) { stop_capture(shared, input); },
                       [&](Play &m) { handle_play(*host, shared, outputs, std::move(m), log); },
                   },
                   *cmd);
      } catch (const std::exception &e) {
        // Typically memory exhaustion on a huge play: that message is lost, the engine goes on.
        log(std::string("[audio] message dropped: ") + e.what());
      }
      // Also reached after a dropped message, so wait_until_idle does not hang on one that failed.
      rx.mark_handled();
    }
  } catch (...) {
    // Something outside the standard exceptions: the thread ends, and with it the receiver, so
    // the commands answer that the audio thread is gone.
    log("[audio] audio thread stopped by an unexpected failure");
  }
  // Outputs first, then the input, as when the application exits.
  outputs.clear();
  input.reset();
}

} // namespace

AudioEngine::AudioEngine(std::shared_ptr<platform::AudioHost> host, Sender<AudioMessage> tx)
    : host_(std::move(host)), tx_(std::move(tx)) {}

std::unique_ptr<AudioEngine> AudioEngine::spawn(std::shared_ptr<platform::AudioHost> host) {
  return spawn(std::move(host), stderr_log_sink());
}

std::unique_ptr<AudioEngine> AudioEngine::spawn(std::shared_ptr<platform::AudioHost> host,
                                                LogSink log) {
  // A null host is refused before any thread exists.
  if (!host)
    throw std::invalid_argument("audio engine needs an audio host");
  auto [tx, rx] = make_channel<AudioMessage>();
  std::unique_ptr<AudioEngine> engine(new AudioEngine(host, std::move(tx)));
  // The thread gets its own copy of the shared handles and its own reference to the host. If the
  // thread cannot start, the engine is destroyed with nothing to join.
  engine->thread_ = std::thread(run_audio_thread, std::move(rx), engine->shared_, std::move(host),
                                std::move(log));
  return engine;
}

AudioEngine::~AudioEngine() {
  // The sender must go before the join: the loop only leaves once the channel is closed, and
  // time-outs just make it wait again.
  tx_.reset();
  if (thread_.joinable())
    thread_.join();
}

// The sender is present until destruction begins, so no call may overlap the destructor.
bool AudioEngine::send(AudioMessage cmd) { return tx_->send(std::move(cmd)); }

bool AudioEngine::wait_until_idle(std::chrono::milliseconds timeout) {
  return tx_->wait_handled(timeout);
}

} // namespace fernwick::audio
