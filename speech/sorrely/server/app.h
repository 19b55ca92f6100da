#pragma once

// The HTTP application: the shared state, the request-handling layers in their order (the sender
// check of RequestGuard, the cross-origin layer's preflight answers when origins are given, the
// API key when one is configured, StyleImportSizeLimit, the routes, with the transport's outer
// error answer around them all) and the start-up step that loads the model before anything is
// served.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorrely/auth/api_key.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "sorrely/server/access_log.h"
#include "sorrely/server/api/state.h"
#include "sorrely/server/api/style_import_limit.h"
#include "sorrely/server/cors.h"
#include "sorrely/server/http/limits.h"
#include "sorrely/server/http/router.h"
#include "sorrely/server/http/server.h"
#include "sorrely/server/http/service.h"
#include "sorrely/server/request_guard.h"

namespace sorrely::server {

using http::ConnectionLimits;

class App : public http::Service {
public:
  App(std::shared_ptr<ServerState> state, std::vector<std::string> cors_origins,
      const ConnectionLimits &limits = {}, std::optional<auth::ApiKey> api_key = std::nullopt);
  ~App() override;
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  ServerState &state() { return *state_; }
  // The routes; more may be added before bind().
  http::Router &router() { return router_; }
  // Called once per answered request (set before bind()).
  void set_access_log(AccessLog log) { access_log_ = std::move(log); }

  // The start-up step: loads the model unless the state holds one (downloading a missing model as
  // `download` says), replaces the imported styles with what the styles directory holds, reads
  // the OpenAI profile's voice map (its file, or the default table) against the voices found,
  // and marks the server ready. Errors of loading escape, a voice map's as VoiceMapError.
  void startup(const hub::HubOptions &download = hub::HubOptions::from_env());
  // The shut-down step: the server is no longer ready.
  void shutdown();

  // Binds and listens on host:port (0: any free port) and returns the port. Throws RuntimeError
  // when the address cannot be bound (another server holding the port included).
  int bind(const std::string &host, int port);
  // Serves connections until stop(); runs the shut-down step on the way out, however it leaves.
  void serve();
  // From any thread; serve() returns once the connections are closed.
  void stop();

  // The transport's questions (http::Service).
  http::HeadDecision on_head(const http::Request &head) override;
  void on_answer(const http::Request &request, http::Response &response) override;
  void on_done(const http::Request &request, int status) override;
  std::optional<http::Response> on_malformed(const http::Request &partial_head,
                                             const http::Malformation &fault) override;

private:
  // The layers that judge a request from its head, in the order it meets them; each answers
  // the refusal, if any.
  std::optional<http::Response> refuse_sender(const http::Request &head) const;
  std::optional<http::Response> require_api_key(const http::Request &head) const;
  std::optional<http::Response> limit_style_import(const http::Request &head) const;
  std::optional<http::Response> answer_preflight(const http::Request &head) const;
  http::HeadDecision route(const http::Request &head) const;

  std::shared_ptr<ServerState> state_;
  std::optional<CorsPolicy> cors_;
  std::optional<auth::ApiKey> api_key_;
  RequestGuard guard_;
  StyleImportSizeLimit size_limit_;
  ConnectionLimits limits_;
  http::Router router_;
  AccessLog access_log_;
  std::unique_ptr<http::Server> http_; // made by bind(), after the start-up step
  std::mutex stop_mutex_;              // guards http_ between bind() and stop() from another thread
};

struct AppOptions {
  std::shared_ptr<ServerState> state; // a prepared state, or a new one for `model`
  std::string model = DEFAULT_MODEL;
  std::optional<std::filesystem::path> custom_styles_dir;
  std::vector<std::string> cors_origins; // empty: no cross-origin layer at all
  ConnectionLimits connection_limits;
  std::optional<std::uint64_t> memory_budget; // bytes; absent: the state's own
  // The OpenAI-compatible profile, with the file of its voice aliases (absent: the default
  // table).
  bool openai_compat = false;
  std::optional<std::filesystem::path> voice_map;
  // Required by the synthesis and import routes when set.
  std::optional<auth::ApiKey> api_key;
};

// Builds the application. Neither loads the model nor opens the port. Throws when a new state's
// styles directory cannot be resolved (the model's cache directory cannot be created).
std::unique_ptr<App> create_app(AppOptions options = {});

} // namespace sorrely::server
