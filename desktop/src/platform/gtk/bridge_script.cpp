#include "platform/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

namespace fernwick::platform::gtk {
namespace {

// The page API (a page script) dispatches "fernwick:request" with a JSON text
// {id, name, args: JSON text or null, bytes} and waits for "fernwick:response" with
// {id, reply: {ok, value} | {ok: false, error}}. Events arrive as "fernwick:event" with
// {event, payload}. Details are always JSON texts, which pass between script worlds unchanged.
constexpr const char *kBridgeBody = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.fernwick;
  if (!channel || window.fernwickBridge) return;
  const post = (name, args, bytes) => channel.postMessage({
    name: String(name),
    args: typeof args === "string" ? args : null,
    bytes: !!bytes,
    origin: location.origin,
  });
  const answer = (id, replyText) => window.dispatchEvent(
    new CustomEvent("fernwick:response", { detail: '{"id":' + id + ',"reply":' + replyText + "}" }));
  const failure = (error) => JSON.stringify({ ok: false, error: String(error && error.message ? error.message : error) });
  window.addEventListener("fernwick:request", (event) => {
    if (typeof event.detail !== "string") return;
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    if (!request || !Number.isSafeInteger(request.id)) return;
    post(request.name, request.args, request.bytes).then(
      (reply) => answer(request.id, typeof reply === "string" ? reply : failure("malformed reply")),
      (error) => answer(request.id, failure(error)));
  });
  Object.defineProperty(window, "fernwickBridge", {
    value: Object.freeze({
      post: (name, argsText) => post(name, argsText, false),
      deliver: (text) => {
        if (eventOrigins.includes(location.origin)) {
          window.dispatchEvent(new CustomEvent("fernwick:event", { detail: text }));
        }
      },
    }),
  });
)JS";

} // namespace

std::string bridge_script(const std::vector<std::string> &event_origins) {
  const std::string origins = nlohmann::json(event_origins).dump();
  return "(() => {\n  \"use strict\";\n  const eventOrigins = " + origins + ";" + kBridgeBody +
         "})();\n";
}

std::string event_delivery_script(const std::string &event_json_text) {
  // A JSON string literal is a JavaScript string literal.
  const std::string literal = nlohmann::json(event_json_text)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.fernwickBridge && window.fernwickBridge.deliver(" + literal + ");";
}

} // namespace fernwick::platform::gtk
