#pragma once

// The assembly of the desktop program: it builds every part, hands each feature what it uses
// and runs the event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/access_control.h"
#include "app/call_router.h"
#include "app/configuration.h"
#include "app/dispatcher.h"
#include "app/link_opener.h"
#include "app/worker_pool.h"
#include "platform/process/opener.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace fernwick::platform {
class AudioHost;
class CaptureService;
} // namespace fernwick::platform
namespace fernwick::speech_client {
class TtsSidecar;
}
namespace fernwick::audio {
class AudioEngine;
}
namespace fernwick::system_capture {
class SystemCapture;
}

namespace fernwick::app {

// What the assembly is built from. product() is the real program; tests replace parts.
struct AssemblyOptions {
  std::function<std::unique_ptr<platform::Shell>()> make_shell;
  std::function<std::shared_ptr<platform::AudioHost>()> make_audio_host;
  std::function<std::shared_ptr<platform::CaptureService>()> make_capture_service;
  std::shared_ptr<platform::Opener> opener;
  Configuration config;
  TtsBody tts;
  LibraryFileBodies library_file = LibraryFileBodies::real();
  // Where resources and the application's data live; the platform's folders when empty.
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> data_dir;
  // Test hook: sees each page call on the main thread as it arrives, before it is routed.
  std::function<void(const platform::PageCall &)> observe_call;

  static AssemblyOptions product();
};

class Application final {
public:
  // Everything before the event loop, in order: the shell, the link opener, the three pieces
  // of managed state (TtsSidecar, AudioEngine with its running audio thread, SystemCapture),
  // the dispatcher and set-up step, the configuration, and building the shell. The error is the
  // message of a failure that stops the program before its event loop runs.
  static Result<std::unique_ptr<Application>> assemble(AssemblyOptions options);

  ~Application();
  Application(const Application &) = delete;
  Application &operator=(const Application &) = delete;

  // Runs the event loop on the calling thread until the application ends. The shell creates
  // the window "main", then the set-up step launches the speech sidecar; the exit event kills
  // and reaps it.
  void run();

  platform::Shell &shell() { return *shell_; }
  const Configuration &config() const { return options_.config; }

  // Sends an event to the page of the window "main". Any thread; false when it cannot be queued.
  bool emit(const std::string &event, const nlohmann::json &payload);

private:
  explicit Application(AssemblyOptions options);
  // The application's resource directory (where "resources/..." paths resolve) and data
  // directory (named after the identifier); empty when the platform cannot tell.
  std::optional<std::filesystem::path> resource_dir() const;
  std::optional<std::filesystem::path> app_data_dir() const;
  std::vector<platform::WindowSpec> window_specs() const;
  void on_run_event(platform::RunEvent event);

  AssemblyOptions options_;
  std::unique_ptr<platform::Shell> shell_;
  std::unique_ptr<LinkOpener> link_opener_;
  std::unique_ptr<speech_client::TtsSidecar> tts_sidecar_;
  std::unique_ptr<audio::AudioEngine> audio_engine_;
  std::unique_ptr<system_capture::SystemCapture> system_capture_;
  WorkerPool workers_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<CallRouter> router_;
};

// The program: assembles the application with the product's parts and runs it. Returns when the
// application has ended; a fatal error is written to standard error and ends the process with
// status 101.
void run();

} // namespace fernwick::app
