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

void run_server(const std::string &host, int port, const std::string &model,
                const std::vector<std::string> &cors_origins, const std::string &log_level,
                std::optional<std::uint64_t> memory_budget, const hub::HubOptions &download) {
  AppOptions options;
  options.model = model;
  options.cors_origins = cors_origins;
  options.memory_budget = memory_budget;
  auto app = create_app(std::move(options));
  app->set_access_log(make_access_log(log_level));
  // The model is loaded before the port is opened: nothing answers until the engine is ready.
  app->startup(download);
  app->bind(host, port);
  app->serve();
}

} // namespace sorrely::server
