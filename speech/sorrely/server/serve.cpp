#include "sorrely/server/serve.h"

#include "sorrely/server/access_log.h"
#include "sorrely/server/app.h"

namespace sorrely::server {

void run_server(const std::string &host, int port, const std::string &model,
                const std::vector<std::string> &cors_origins, const std::string &log_level) {
  AppOptions options;
  options.model = model;
  options.cors_origins = cors_origins;
  auto app = create_app(std::move(options));
  install_access_log(app->http(), log_level);
  // The model is loaded before the port is opened: nothing answers until the engine is ready.
  app->startup();
  app->bind(host, port);
  app->serve();
}

} // namespace sorrely::server
