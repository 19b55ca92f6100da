#pragma once

// The HTTP application: the shared state, the request-handling layers in their order (the
// framework's outer error layer, the sender check of RequestGuard, StyleImportSizeLimit, the
// cross-origin layer when origins are given, the routes) and the start-up step that loads the
// model before anything is served.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "sorrely/server/connection_limits.h"
#include "sorrely/server/cors.h"
#include "sorrely/server/http_server.h"
#include "sorrely/server/request_guard.h"
#include "sorrely/server/state.h"
#include "sorrely/server/style_import_limit.h"

namespace sorrely::server {

inline constexpr const char *kAppTitle = "Sorrely TTS";
inline constexpr const char *kAppDescription =
    "Local HTTP server for Sorrely TTS. Exposes a native /v1/* namespace plus an OpenAI Audio "
    "Speech-compatible alias at POST /v1/audio/speech so existing clients work with just a "
    "base-URL change.";

class App {
public:
  App(std::shared_ptr<ServerState> state, std::vector<std::string> cors_origins,
      const ConnectionLimits &limits = {});
  ~App();
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  ServerState &state() { return *state_; }
  httplib::Server &http() { return *http_; }

  // The start-up step: loads the model unless the state holds one (downloading a missing model as
  // `download` says), replaces the imported styles with what the styles directory holds, and
  // marks the server ready. Errors of loading escape.
  void startup(const hub::HubOptions &download = hub::HubOptions::from_env());
  // The shut-down step: the server is no longer ready.
  void shutdown();

  // Binds and listens on host:port (0: any free port) and returns the port. Throws RuntimeError
  // when the address cannot be bound (another server holding the port included).
  int bind(const std::string &host, int port);
  // Serves connections until stop(); runs the shut-down step on the way out, however it leaves.
  void serve();
  // From any thread; serve() returns once running connections end.
  void stop();

private:
  using HookResult = httplib::Server::HandlerResponse;

  void install_layers();
  // The layers, in the order a request meets them.
  void configure_socket(socket_t fd);
  // The sender check of RequestGuard, then StyleImportSizeLimit: the answer refusing the request
  // from its headers alone, if any.
  std::optional<ApiError> refusal(const httplib::Request &req) const;
  int answer_expect_continue(const httplib::Request &req, httplib::Response &res) const;
  // The pre-routing hook: refuse_sender, check_body_framing and answer_preflight in turn, until
  // one of them answers.
  HookResult before_routing(const httplib::Request &req, httplib::Response &res);
  HookResult refuse_sender(const httplib::Request &req, httplib::Response &res);
  HookResult check_body_framing(const httplib::Request &req, httplib::Response &res);
  HookResult answer_preflight(const httplib::Request &req, httplib::Response &res);
  static HookResult answer_unrouted(const httplib::Request &req, httplib::Response &res);
  static void answer_internal_error(const httplib::Request &req, httplib::Response &res,
                                    std::exception_ptr ep);
  // The post-routing hook: the close marker, then the cross-origin headers.
  void after_routing(const httplib::Request &req, httplib::Response &res) const;
  // After every answered request: once the engine has run, the memory freed since goes back to
  // the system, so that an idle server holds no buffers of its last synthesis.
  void return_memory_after_synthesis();

  std::shared_ptr<ServerState> state_;
  std::optional<CorsPolicy> cors_;
  RequestGuard guard_;
  StyleImportSizeLimit size_limit_;
  std::unique_ptr<HttpServer> http_;
  int listen_fd_ = -1;
};

struct AppOptions {
  std::shared_ptr<ServerState> state; // a prepared state, or a new one for `model`
  std::string model = DEFAULT_MODEL;
  std::optional<std::filesystem::path> custom_styles_dir;
  std::vector<std::string> cors_origins; // empty: no cross-origin layer at all
  ConnectionLimits connection_limits;
};

// Builds the application. Neither loads the model nor opens the port. Throws when a new state's
// styles directory cannot be resolved (the model's cache directory cannot be created).
std::unique_ptr<App> create_app(AppOptions options = {});

} // namespace sorrely::server
