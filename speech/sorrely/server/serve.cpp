#include "sorrely/server/serve.h"

#include "sorrely/server/app.h"

namespace sorrely::server {

void run_server(const std::string& host, int port, const std::string& model,
                const std::vector<std::string>& cors_origins) {
  AppOptions options;
  options.model = model;
  options.cors_origins = cors_origins;
  auto app = create_app(std::move(options));
  // The model is loaded before the port is opened: nothing answers until the engine is ready.
  app->startup();
  app->bind(host, port);
  app->serve();
}

}  // namespace sorrely::server
