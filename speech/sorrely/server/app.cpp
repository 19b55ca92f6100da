#include "sorrely/server/app.h"

#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/log.h"
#include "sorrely/core/free_memory.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/routes.h"

namespace sorrely::server {
namespace {

// A refusal from the head alone: the body stays unread, so the connection ends after it, and it
// carries no layer's headers.
http::Response refusal(const ApiError &error) {
  http::Response res;
  send_error_and_close(res, error);
  return res;
}

} // namespace

App::App(std::shared_ptr<ServerState> state, std::vector<std::string> cors_origins,
         const ConnectionLimits &limits, std::optional<auth::ApiKey> api_key)
    : state_(std::move(state)), api_key_(std::move(api_key)), guard_(cors_origins),
      size_limit_(MAX_STYLE_IMPORT_BYTES), limits_(limits) {
  if (!cors_origins.empty())
    cors_.emplace(std::move(cors_origins));
  register_routes(router_, state_, api_key_.has_value());
}

App::~App() { stop(); }

// The layers, composed here in the order a request meets them; each is a named step below.
http::HeadDecision App::on_head(const http::Request &head) {
  for (const auto layer : {&App::refuse_sender, &App::answer_preflight, &App::require_api_key,
                           &App::limit_style_import}) {
    if (auto answer = (this->*layer)(head))
      return {nullptr, std::move(answer)};
  }
  return route(head);
}

std::optional<http::Response> App::refuse_sender(const http::Request &head) const {
  // Foreign senders first: their requests are refused whatever they carry.
  if (const auto rejection = guard_.inspect(head.headers))
    return refusal(*rejection);
  return std::nullopt;
}

std::optional<http::Response> App::require_api_key(const http::Request &head) const {
  if (!api_key_ || !needs_api_key(head.method, head.path, route_set(*state_)))
    return std::nullopt;
  const std::string *authorization = head.headers.find("Authorization");
  if (api_key_->accepts(authorization ? std::optional<std::string_view>(*authorization)
                                      : std::nullopt)) {
    return std::nullopt;
  }
  // An answer like any route's (the cross-origin layer adds its headers, so a page can read
  // it); the body is never read.
  http::Response res;
  send_error(res, authorization == nullptr
                      ? ApiError{401, "missing_api_key",
                                 "this server requires an API key: send it as 'Authorization: "
                                 "Bearer <key>'"}
                      : ApiError{401, "invalid_api_key",
                                 "the Authorization header does not carry this server's API key; "
                                 "send it as 'Authorization: Bearer <key>'"});
  res.headers.set("WWW-Authenticate", "Bearer");
  return res;
}

std::optional<http::Response> App::limit_style_import(const http::Request &head) const {
  if (const auto rejection = size_limit_.inspect(head.method, head.path, head.headers))
    return refusal(*rejection);
  return std::nullopt;
}

std::optional<http::Response> App::answer_preflight(const http::Request &head) const {
  if (cors_ && CorsPolicy::is_preflight(head))
    return cors_->answer_preflight(head);
  return std::nullopt;
}

http::HeadDecision App::route(const http::Request &head) const {
  auto match = router_.find(head.method, head.path);
  if (match.route != nullptr)
    return {match.route, std::nullopt};
  // Framework-style answers for what no route serves: unknown paths, wrong methods.
  if (match.allowed.empty())
    return {nullptr, http::detail_answer(404)};
  http::Response res = http::detail_answer(405);
  res.headers.set("Allow", fmt::format("{}", fmt::join(match.allowed, ", ")));
  return {nullptr, std::move(res)};
}

std::optional<http::Response> App::on_malformed(const http::Request &partial_head,
                                                const http::Malformation &fault) {
  // The size guard's own wording for an import whose length cannot be read.
  if (fault.bad_length && partial_head.method == "POST" && partial_head.path == kStyleImportPath)
    return refusal({400, "invalid_content_length", "invalid Content-Length header"});
  return std::nullopt;
}

void App::on_answer(const http::Request &request, http::Response &response) {
  if (cors_)
    cors_->decorate(request, response);
}

void App::on_done(const http::Request &request, int status) {
  if (access_log_)
    access_log_(request, status);
  // Once the engine has run, the memory freed since goes back to the system, so that an idle
  // server holds no buffers of its last synthesis; on the work queue, not on an I/O thread.
  if (state_->engine_ran.exchange(false) && http_)
    http_->post_work(return_free_memory);
}

void App::startup(const hub::HubOptions &download) {
  auto log = get_logger("server.app");
  // Before the request threads start and before the model: see use_one_heap.
  use_one_heap();
  if (!state_->tts) {
    log->info("Loading TTS model '{}' ...", state_->model);
    state_->tts =
        std::make_shared<const TTS>(state_->model, std::nullopt, true, DEFAULT_INTRA_OP_NUM_THREADS,
                                    DEFAULT_INTER_OP_NUM_THREADS, download);
  }
  state_->custom_styles.replace(
      scan(state_->custom_styles_dir, &state_->tts->engine().style_shapes()));
  if (state_->openai) {
    // Aliases may lead to built-in voices and to the imported styles present now.
    std::vector<std::string> voices = state_->tts->voice_style_names();
    for (const auto &[name, path] : state_->custom_styles.snapshot())
      voices.push_back(name);
    auto &profile = *state_->openai;
    profile.voice_map = profile.voice_map_file
                            ? openai::VoiceMap::load(*profile.voice_map_file, voices)
                            : openai::VoiceMap::defaults(voices);
    log->info("OpenAI-compatible profile: {} voice aliases", profile.voice_map.aliases().size());
  }
  state_->loaded_at = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  state_->is_ready = true;
  log->info("sorrely serve ready: model={} builtin={} custom={}", state_->model,
            state_->tts ? state_->tts->voice_style_names().size() : 0,
            state_->custom_styles.size());
}

void App::shutdown() { state_->is_ready = false; }

int App::bind(const std::string &host, int port) {
  guard_.set_listen_host(host);
  {
    std::lock_guard lock(stop_mutex_);
    if (!http_)
      http_ = std::make_unique<http::Server>(*this, limits_);
  }
  try {
    return http_->bind(host, port);
  } catch (const std::exception &e) {
    throw RuntimeError(fmt::format("cannot listen on {}:{}: {}", host, port, e.what()));
  }
}

void App::serve() {
  // A client that goes away while its answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  struct ShutdownOnExit {
    App &app;
    ~ShutdownOnExit() { app.shutdown(); }
  } on_exit{*this};
  if (!http_)
    throw RuntimeError("the server serves only after bind()");
  http_->run();
}

void App::stop() {
  std::lock_guard lock(stop_mutex_);
  if (http_)
    http_->stop();
}

std::unique_ptr<App> create_app(AppOptions options) {
  auto state = std::move(options.state);
  if (!state) {
    state = std::make_shared<ServerState>(options.model, nullptr, options.custom_styles_dir);
  } else if (options.custom_styles_dir) {
    state->custom_styles_dir = *options.custom_styles_dir;
  }
  if (options.memory_budget)
    state->memory_budget.set_total(*options.memory_budget);
  if (options.openai_compat) {
    state->openai.emplace();
    state->openai->voice_map_file = options.voice_map;
  }
  return std::make_unique<App>(std::move(state), std::move(options.cors_origins),
                               options.connection_limits, std::move(options.api_key));
}

} // namespace sorrely::server
