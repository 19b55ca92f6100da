#include "sorrely/server/serve.h"

#include <chrono>
#include <memory>

#include "sorrely/base/log.h"
#include "sorrely/progress/download_display.h"
#include "sorrely/server/access_log.h"
#include "sorrely/server/app.h"

namespace sorrely::server {

hub::ProgressCallback log_download_progress() {
  // Outside the "sorrely" logger tree: the server logs only warnings unless asked for more, and
  // these lines are what a person waiting for the first start needs to see.
  auto log = make_separate_logger("sorrely.download", spdlog::level::info);
  progress::DisplaySink sink;
  sink.line = [log](const std::string &line) { log->info("{}", line); };
  progress::DisplayOptions options;
  options.line_interval = std::chrono::seconds(5);
  auto display = std::make_shared<progress::DownloadDisplay>(std::move(sink), options);
  return [display](const hub::DownloadEvent &event) { return (*display)(event); };
}

void run_server(const ServerSettings &settings, const hub::HubOptions &download) {
  AppOptions options;
  options.model = settings.model;
  options.cors_origins = settings.cors_origins;
  options.memory_budget = settings.memory_budget;
  options.openai_compat = settings.openai_compat;
  options.voice_map = settings.voice_map;
  options.api_key = settings.api_key;
  auto app = create_app(std::move(options));
  app->set_access_log(make_access_log(settings.log_level));
  // The model is loaded before the port is opened: nothing answers until the engine is ready.
  app->startup(download);
  app->bind(settings.host, settings.port);
  app->serve();
}

} // namespace sorrely::server
