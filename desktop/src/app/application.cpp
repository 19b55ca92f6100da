#include "app/application.h"

#include <system_error>

#include "app/page_api.h"
#include "audio/audio_engine.h"
#include "platform/audio_host.h"
#include "platform/capture_service.h"
#include "platform/process/paths.h"
#include "speech_client/tts_sidecar.h"
#include "system_capture/system_capture.h"

namespace fernwick::app {

Application::Application(AssemblyOptions options) : options_(std::move(options)) {}

Application::~Application() {
  // The dispatcher first: its workers finish the job they run, which may use the audio engine.
  router_.reset();
  dispatcher_.reset();
  // Managed state next, newest first, while the shell still exists: a capture thread that
  // emits during its shutdown finds a closed queue instead of a destroyed shell.
  system_capture_.reset();
  audio_engine_.reset();
  tts_sidecar_.reset();
  shell_.reset();
}

Result<std::unique_ptr<Application>> Application::assemble(AssemblyOptions options) {
  std::unique_ptr<Application> app(new Application(std::move(options)));
  auto &o = app->options_;

  // 1. The builder: the shell, not yet built.
  app->shell_ = o.make_shell();
  // 2. The link opener, with the opener scope of the grants.
  app->link_opener_ = std::make_unique<LinkOpener>(*o.opener, o.config.opener_scope);
  // 3.-5. Managed state, in this order; the audio thread runs before any window exists.
  app->tts_sidecar_ = std::make_unique<speech_client::TtsSidecar>();
  try {
    app->audio_engine_ = audio::AudioEngine::spawn(o.make_audio_host());
  } catch (const std::system_error &e) {
    return Unexpected(std::string("failed to spawn thread: ") + e.what());
  }
  app->system_capture_ = std::make_unique<system_capture::SystemCapture>(o.make_capture_service());
  // 6. The dispatcher (the set-up step is installed when the loop starts, in run()).
  Application &self = *app;
  app->dispatcher_ = std::make_unique<Dispatcher>(Services{
      .audio = *app->audio_engine_,
      .system_capture = *app->system_capture_,
      .events = [&self](const std::string &event,
                        const nlohmann::json &payload) { return self.emit(event, payload); },
      .opener = *o.opener,
      .pool = app->workers_,
      .tts = o.tts,
      .library_file = o.library_file,
  });
  // 7. The configuration.
  if (auto checked = o.config.check(); !checked)
    return Unexpected("invalid configuration: " + checked.error());
  app->access_ = std::make_unique<AccessControl>(o.config);
  app->router_ = std::make_unique<CallRouter>(*app->access_, *app->dispatcher_, *app->link_opener_);
  // 8. Build.
  if (auto built = app->shell_->build(); !built)
    return Unexpected("error while building the application: " + built.error());
  return app;
}

std::vector<platform::WindowSpec> Application::window_specs() const {
  std::vector<platform::WindowSpec> specs;
  const auto data = app_data_dir();
  const auto resources = resource_dir();
  for (const auto &w : options_.config.windows) {
    if (!w.create)
      continue;
    platform::WindowSpec s;
    s.label = w.label;
    s.url = options_.config.frontend_url;
    s.title = w.title;
    s.title_visible = !w.title_hidden;
    s.width = w.width;
    s.height = w.height;
    s.min_width = w.min_width;
    s.min_height = w.min_height;
    s.centered = w.centered;
    s.resizable = w.resizable;
    s.maximizable = w.maximizable;
    s.minimizable = w.minimizable;
    s.closable = w.closable;
    s.decorations = w.decorations;
    s.visible = w.visible;
    s.focused = w.focused;
    s.fullscreen = w.fullscreen;
    s.maximized = w.maximized;
    s.always_on_top = w.always_on_top;
    s.always_on_bottom = w.always_on_bottom;
    s.skip_taskbar = w.skip_taskbar;
    s.background = w.background;
    s.drag_drop = w.drag_drop;
    s.zoom_hotkeys = w.zoom_hotkeys;
    if (!w.incognito && data) {
      s.website_data_dir = *data / "webview";
      s.website_cache_dir = *data / "webview-cache";
    }
    if (resources)
      s.icon = *resources / "icons/128x128.png";
    s.page_scripts = {page_api_script()};
    s.bridge_scripts = {LinkOpener::click_script()};
    s.event_origins = access_->granted_origins();
    specs.push_back(std::move(s));
  }
  return specs;
}

void Application::run() {
  platform::ShellHooks hooks;
  hooks.on_call = [this](platform::PageCall call, platform::Responder respond) {
    if (options_.observe_call)
      options_.observe_call(call);
    router_->route(std::move(call), respond);
  };
  // The set-up step: its whole work is launching the sidecar, without waiting for it.
  hooks.on_setup = [this] {
    speech_client::launch_tts_sidecar(*tts_sidecar_, {resource_dir(), app_data_dir()});
  };
  hooks.on_run_event = [this](platform::RunEvent event) { on_run_event(event); };
  shell_->run(window_specs(), std::move(hooks));
}

void Application::on_run_event(platform::RunEvent event) {
  if (event == platform::RunEvent::Exit)
    speech_client::kill_tts_sidecar(*tts_sidecar_);
}

bool Application::emit(const std::string &event, const nlohmann::json &payload) {
  return shell_->emit(event, payload);
}

std::optional<std::filesystem::path> Application::resource_dir() const {
  if (options_.resource_dir)
    return options_.resource_dir;
  return platform::executable_dir();
}

std::optional<std::filesystem::path> Application::app_data_dir() const {
  if (options_.data_dir)
    return options_.data_dir;
  if (auto base = platform::user_data_dir())
    return *base / options_.config.identifier;
  return std::nullopt;
}

} // namespace fernwick::app
