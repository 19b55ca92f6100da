#include "sorrely/server/app.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "sorrely/base/log.h"
#include "sorrely/core/free_memory.h"
#include "sorrely/server/api_schemas.h"
#include "sorrely/server/http_util.h"
#include "sorrely/server/routes.h"

namespace sorrely::server {
namespace {

// The library's listen backlog is small; the accept queue is widened after binding.
constexpr int kListenBacklog = 1024;
// Bodies sent in chunks, whose length is unknown until they end, and bodies of requests that no
// route serves are cut off here; a declared length for a route is held to the route's own limit
// (body_limit) before anything is read.
constexpr std::size_t kMaxRequestBytes = 256u * 1024u * 1024u;

bool has_body_framing(const httplib::Request &req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

std::string reason_phrase(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  default:
    return status >= 500 ? "Internal Server Error" : "Error";
  }
}

} // namespace

App::App(std::shared_ptr<ServerState> state, std::vector<std::string> cors_origins,
         const ConnectionLimits &limits)
    : state_(std::move(state)), guard_(cors_origins), size_limit_(MAX_STYLE_IMPORT_BYTES),
      http_(std::make_unique<HttpServer>(limits)) {
  if (!cors_origins.empty())
    cors_.emplace(std::move(cors_origins));
  install_layers();
  register_routes(*http_, state_);
}

App::~App() { stop(); }

// The layers, composed here in the order a request meets them; each is a named hook below.
void App::install_layers() {
  auto &http = *http_;
  http.set_payload_max_length(kMaxRequestBytes);
  http.set_socket_options([this](socket_t fd) { configure_socket(fd); });
  http.set_expect_100_continue_handler([this](const httplib::Request &req, httplib::Response &res) {
    return answer_expect_continue(req, res);
  });
  http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    return before_routing(req, res);
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse(answer_unrouted));
  http.set_exception_handler(answer_internal_error);
  http.set_post_routing_handler(
      [this](const httplib::Request &req, httplib::Response &res) { after_routing(req, res); });
  http.set_after_request([this] { return_memory_after_synthesis(); });
}

void App::configure_socket(socket_t fd) {
  // Address reuse for restarts, but no port sharing: a second server on a taken port must fail
  // to bind rather than split the traffic.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  listen_fd_ = fd;
}

std::optional<ApiError> App::refusal(const httplib::Request &req) const {
  // Foreign senders first: their requests are refused whatever they carry.
  auto rejection = guard_.inspect(req.headers);
  if (!rejection)
    rejection = size_limit_.inspect(req.method, req.path, req.headers);
  return rejection;
}

int App::answer_expect_continue(const httplib::Request &req, httplib::Response &res) const {
  // A client that says it will wait for "100 Continue" is refused before it sends the body.
  if (const auto rejection = refusal(req)) {
    send_error_and_close(res, *rejection);
    return rejection->status;
  }
  return 100;
}

App::HookResult App::before_routing(const httplib::Request &req, httplib::Response &res) {
  // Runs after the headers and before any byte of the body is read.
  for (const auto hook : {&App::refuse_sender, &App::check_body_framing, &App::answer_preflight}) {
    if ((this->*hook)(req, res) == HookResult::Handled)
      return HookResult::Handled;
  }
  return HookResult::Unhandled;
}

App::HookResult App::refuse_sender(const httplib::Request &req, httplib::Response &res) {
  if (const auto rejection = refusal(req)) {
    send_error_and_close(res, *rejection);
    return HookResult::Handled;
  }
  return HookResult::Unhandled;
}

App::HookResult App::check_body_framing(const httplib::Request &req, httplib::Response &res) {
  // The request object is the server's own non-const local; the hook only sees it as const.
  auto &mutable_req = const_cast<httplib::Request &>(req);
  if (!has_body_framing(req)) {
    // Without a length or chunking a request has no body; the library would otherwise wait for
    // the client to close the connection.
    mutable_req.set_header("Content-Length", "0");
  } else if (req.has_header("Content-Length")) {
    // The library would read a wrong length as zero and then take the body for the next
    // request, or wait for the whole of an oversized body only to discard it.
    const auto length = parse_decimal(req.get_header_value("Content-Length"));
    if (!length || length->front() == '-') {
      respond_and_close(res, 400, "application/json",
                        dump_json({{"detail", "Invalid Content-Length header"}}));
      return HookResult::Handled;
    }
    const std::size_t limit = body_limit(req.method, req.path).value_or(kMaxRequestBytes);
    if (length->size() > 18 || std::stoull(*length) > limit) {
      respond_and_close(res, 413, "application/json",
                        dump_json({{"detail", "Request Entity Too Large"}}));
      return HookResult::Handled;
    }
  }
  return HookResult::Unhandled;
}

App::HookResult App::answer_preflight(const httplib::Request &req, httplib::Response &res) {
  if (cors_ && CorsPolicy::is_preflight(req)) {
    cors_->answer_preflight(req, res);
    return HookResult::Handled;
  }
  return HookResult::Unhandled;
}

App::HookResult App::answer_unrouted(const httplib::Request &req, httplib::Response &res) {
  // Framework-style answers for what no route produced: unknown paths, wrong methods, framing
  // errors. Answers that already have a body (the routes' own) are left alone.
  if (res.has_header(kCloseMarker) || !res.body.empty() || res.content_provider_) {
    return HookResult::Unhandled;
  }
  if (res.status == 404) {
    const auto methods = allowed_methods(req.path);
    if (!methods.empty()) {
      res.status = 405;
      res.set_header("Allow", fmt::format("{}", fmt::join(methods, ", ")));
    }
  }
  res.set_content(dump_json({{"detail", reason_phrase(res.status)}}), "application/json");
  return HookResult::Handled;
}

void App::answer_internal_error(const httplib::Request &req, httplib::Response &res,
                                std::exception_ptr ep) {
  // The outermost error layer: any failure that escapes a route is a bare 500 without details
  // and, being outside the cross-origin layer, without cross-origin headers.
  std::string what = "unknown error";
  try {
    if (ep)
      std::rethrow_exception(ep);
  } catch (const std::exception &e) {
    what = e.what();
  } catch (...) {
  }
  get_logger("server.app")->error("Exception in {} {}: {}", req.method, req.path, what);
  res.status = 500;
  res.headers.clear();
  res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  res.set_header(kNoCorsMarker, "1");
}

void App::after_routing(const httplib::Request &req, httplib::Response &res) const {
  if (res.has_header(kCloseMarker)) {
    const std::string length = res.get_header_value(kCloseMarker);
    for (const char *name : {kCloseMarker, "Content-Length", "Connection", "Keep-Alive"}) {
      res.headers.erase(name);
    }
    res.set_header("Content-Length", length);
    res.set_header("Connection", "close");
    return;
  }
  if (res.has_header(kNoCorsMarker)) {
    res.headers.erase(kNoCorsMarker);
    return;
  }
  if (cors_)
    cors_->decorate(req, res);
}

void App::return_memory_after_synthesis() {
  if (state_->engine_ran.exchange(false))
    return_free_memory();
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
  state_->is_ready = true;
  log->info("sorrely serve ready: model={} builtin={} custom={}", state_->model,
            state_->tts ? state_->tts->voice_style_names().size() : 0,
            state_->custom_styles.size());
}

void App::shutdown() { state_->is_ready = false; }

int App::bind(const std::string &host, int port) {
  guard_.set_listen_host(host);
  const int bound =
      port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    throw RuntimeError(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(errno)));
  }
  if (listen_fd_ >= 0)
    ::listen(listen_fd_, kListenBacklog);
  return bound;
}

void App::serve() {
  // A client that goes away while its answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  struct ShutdownOnExit {
    App &app;
    ~ShutdownOnExit() { app.shutdown(); }
  } on_exit{*this};
  http_->listen_after_bind();
}

void App::stop() {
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
  return std::make_unique<App>(std::move(state), std::move(options.cors_origins),
                               options.connection_limits);
}

} // namespace sorrely::server
