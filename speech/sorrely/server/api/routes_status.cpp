// GET /v1/health and GET /v1/styles.

#include "sorrely/config/config.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/routes.h"

namespace sorrely::server {

// Both answer from memory at once, so they run on the I/O threads: they are answered whatever
// the engine and the work queue are busy with.
void register_status_routes(http::Router &router, const std::shared_ptr<ServerState> &state) {
  // Health has the same five members in both states, so a client can parse the answer while the
  // engine is still loading.
  router.add(make_route(
      "GET", "/v1/health", http::Runs::kInline, [state](http::Exchange &, http::Response &res) {
        const auto tts = state->tts;
        // Both are needed: the flag says the server is ready, and the pointer test guards the uses
        // of tts below.
        if (!state->is_ready || !tts) {
          send_json(res, 503,
                    {{"status", "loading"},
                     {"model", state->model},
                     {"sample_rate", nullptr},
                     {"version", VERSION},
                     {"voices_loaded", 0}});
          return;
        }
        // The voice count covers both kinds: 10 built-in styles and 2 imported ones give 12.
        send_json(
            res, 200,
            {{"status", "ok"},
             {"model", state->model},
             {"sample_rate", tts->sample_rate()},
             {"version", VERSION},
             {"voices_loaded", tts->voice_style_names().size() + state->custom_styles.size()}});
      }));

  router.add(make_route(
      "GET", "/v1/styles", http::Runs::kInline, [state](http::Exchange &, http::Response &res) {
        const auto tts = state->tts;
        // Unlike health, the listing depends on the engine alone and does not look at is_ready.
        if (!tts)
          throw ApiException(not_ready_error());
        nlohmann::ordered_json styles = nlohmann::ordered_json::array();
        // Built-in styles come first and have a null path; the imported ones follow with the path
        // of their stored file.
        for (const auto &name : tts->voice_style_names()) {
          styles.push_back({{"name", name}, {"kind", "builtin"}, {"path", nullptr}});
        }
        for (const auto &[name, path] : state->custom_styles.snapshot()) {
          styles.push_back({{"name", name}, {"kind", "custom"}, {"path", path.string()}});
        }
        send_json(res, 200, {{"styles", styles}});
      }));
}

} // namespace sorrely::server
