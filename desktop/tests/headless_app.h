/*
 * Assembles an Application around fakes and lets a test send it commands as a page would.
 * Construction builds the application, starts run() on loop_ and waits for the page, so a test
 * checks ready() first and reads fatal() if assembly failed. Commands go through page_, a plain
 * pointer to the shell that the factory handed over, and answers come back as futures that await()
 * bounds in time. The loop has to be joined before the application is destroyed, which the
 * destructor ensures through stop().
 */
#pragma once

// The whole application on the headless shell, with the fake audio host and capture service,
// a recording opener and temporary home, data and resource folders. Its event loop runs on a
// thread of its own, which plays the main thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/application.h"
#include "platform/fake_audio/fake_audio_host.h"
#include "platform/fake_capture/fake_capture_service.h"
#include "platform/headless/headless_shell.h"
#include "tessra/build_config.h"
#include "test_support.h"

namespace fernwick::test {

using platform::CommandResult;

// The answer's error text; empty for a value.
inline std::string error_text(const CommandResult &answer) {
  // An error with an empty text would look like a value here.
  return answer ? std::string() : answer.error();
}

inline std::string local_page() { return "http://localhost:3000/app"; }
inline std::string remote_page() { return std::string(tessra::kProductionOrigin) + "/app"; }

class HeadlessApp {
public:
  struct Setup {
    app::TtsBody tts; // default: answers "tts stand-in"
    std::function<void(app::AssemblyOptions &)> adjust;
  };

  explicit HeadlessApp(Setup setup = {})
      : home_env_("HOME", home_.path().string()), opener_(std::make_shared<RecordingOpener>()),
        capture_(std::make_shared<platform::FakeCaptureService>()) {
    app::AssemblyOptions o;
    o.make_shell = [this] {
      auto shell = std::make_unique<platform::HeadlessShell>();
      page_ = shell.get();
      return shell;
    };
    o.make_audio_host = [] { return std::make_shared<platform::fake::FakeAudioHost>(); };
    o.make_capture_service = [this] { return capture_; };
    o.opener = opener_;
    o.config = app::Configuration::build_time();
    o.config.frontend_url = local_page(); // whatever the build type, tests use the dev page
    o.tts = setup.tts ? setup.tts : [](auto &&...) { return Result<std::string>("tts stand-in"); };
    o.resource_dir = resources_.path();
    o.data_dir = data_.path() / "app";
    // Runs last, so it can override the options set above. It must leave a make_shell that still
    // sets page_, which the constructor uses below.
    if (setup.adjust)
      setup.adjust(o);
    auto assembled = app::Application::assemble(std::move(o));
    // Without an application no loop starts: ready_ stays false and stop() has nothing to join.
    if (!assembled) {
      fatal_ = assembled.error();
      return;
    }
    app_ = std::move(*assembled);
    loop_ = std::thread([this] { app_->run(); });
    ready_ = page_->wait_until_ready(std::chrono::seconds(10));
  }

  ~HeadlessApp() { stop(); }

  bool ready() const { return ready_; }
  const std::string &fatal() const { return fatal_; }

  // Ends the application like Quit and waits for its loop to finish.
  void stop() {
    // A loop already joined or never started is skipped, so the destructor may follow an explicit
    // stop(), and page_ is not touched after a failed assembly.
    if (loop_.joinable()) {
      page_->request_exit();
      loop_.join();
    }
  }
  // Waits without asking for an exit, for a run that something else ends; it blocks until then.
  void join() {
    if (loop_.joinable())
      loop_.join();
  }

  std::future<CommandResult> call_async(const std::string &command, Json args = Json::object(),
                                        const std::string &url = local_page(),
                                        const std::string &window = "main") {
    return page_->call(window, url, command, nlohmann::json(args));
  }

  CommandResult call(const std::string &command, Json args = Json::object(),
                     const std::string &url = local_page(), const std::string &window = "main") {
    return await(call_async(command, std::move(args), url, window));
  }

  static CommandResult await(std::future<CommandResult> answer,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // A late answer becomes an error result, so the test fails on a comparison instead of hanging.
    if (answer.wait_for(timeout) != std::future_status::ready) {
      return Unexpected("test: no answer in time");
    }
    return answer.get();
  }

  // These dereference pointers that assembly fills in, so use them once ready() holds.
  platform::HeadlessShell &page() { return *page_; }
  app::Application &app() { return *app_; }
  RecordingOpener &opener() { return *opener_; }
  platform::FakeCaptureService &capture() { return *capture_; }
  const std::filesystem::path &home() const { return home_.path(); }
  const std::filesystem::path &resources() const { return resources_.path(); }
  std::filesystem::path data() const { return data_.path() / "app"; }

private:
  // Members are built in this order and destroyed in reverse: home_ exists before home_env_ takes
  // its path, and the folders outlast the application.
  TempDir home_, data_, resources_;
  ScopedEnv home_env_;
  std::shared_ptr<RecordingOpener> opener_;
  std::shared_ptr<platform::FakeCaptureService> capture_;
  platform::HeadlessShell *page_ = nullptr;
  std::unique_ptr<app::Application> app_;
  std::thread loop_;
  bool ready_ = false;
  std::string fatal_;
};

inline HeadlessApp::Setup with_tts(app::TtsBody tts) {
  HeadlessApp::Setup setup;
  setup.tts = std::move(tts);
  return setup;
}

inline HeadlessApp::Setup with_options(std::function<void(app::AssemblyOptions &)> adjust) {
  HeadlessApp::Setup setup;
  setup.adjust = std::move(adjust);
  return setup;
}

} // namespace fernwick::test
