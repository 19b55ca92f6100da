#include "platform/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

#include "platform/gtk/scheme_address.h"

namespace fernwick::platform::gtk {
namespace {

// The page API (a page script) dispatches "fernwick:request" with a JSON text {id, name, bytes},
// followed by a line break and the argument JSON text when there is one (JSON.stringify writes no
// line break, so the first one ends the header), and waits for "fernwick:response" with
// {id, reply: {ok, value} | {ok: false, error}}. Events arrive as "fernwick:event" with
// {event, payload}. Details are always texts, which pass between script worlds unchanged.
//
// A call whose argument text is large first asks the channel for a ticket, then sends the text
// as the body of a POST to the bridge scheme, whose answer is the call's reply. A very large reply
// to a call through the channel comes as tickets, one per part of the reply text, and the parts
// are fetched from the scheme side by side.
constexpr const char *kBridgeBody = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.fernwick;
  if (!channel || window.fernwickBridge) return;
  const message = (name, args, bytes) => ({
    name: String(name),
    args: typeof args === "string" ? args : null,
    bytes: !!bytes,
    origin: location.origin,
  });
  const failure = (error) => JSON.stringify({ ok: false, error: String(error && error.message ? error.message : error) });
  const body = (response) => response.ok ? response.text() : Promise.reject("malformed reply");
  const settle = (reply) => {
    if (typeof reply === "string") return reply;
    if (reply && Array.isArray(reply.answer) && reply.answer.every((t) => typeof t === "string")) {
      return Promise.all(reply.answer.map((t) => fetch(scheme + "://answer/" + t, { cache: "no-store" }).then(body)))
        .then((parts) => parts.join(""));
    }
    return failure("malformed reply");
  };
  const post = (name, args, bytes) => {
    const call = message(name, args, bytes);
    if (call.args === null || call.args.length <= largeText) return channel.postMessage(call).then(settle);
    return channel.postMessage({ ...call, args: null, upload: true }).then((reply) =>
      reply && typeof reply.upload === "string"
        ? fetch(scheme + "://call/" + reply.upload, { method: "POST", body: call.args, cache: "no-store" }).then(body)
        : channel.postMessage(call).then(settle));
  };
  const answer = (id, replyText) => window.dispatchEvent(
    new CustomEvent("fernwick:response", { detail: '{"id":' + id + ',"reply":' + replyText + "}" }));
  window.addEventListener("fernwick:request", (event) => {
    if (typeof event.detail !== "string") return;
    const end = event.detail.indexOf("\n");
    let request;
    try { request = JSON.parse(end < 0 ? event.detail : event.detail.slice(0, end)); } catch (_) { return; }
    if (!request || !Number.isSafeInteger(request.id)) return;
    post(request.name, end < 0 ? null : event.detail.slice(end + 1), request.bytes).then(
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
  return "(() => {\n  \"use strict\";\n  const eventOrigins = " + origins +
         ";\n  const scheme = \"" + kBridgeScheme +
         "\";\n  const largeText = " + std::to_string(kLargeText) + ";" + kBridgeBody + "})();\n";
}

std::string event_delivery_script(const std::string &event_json_text) {
  // A JSON string literal is a JavaScript string literal.
  const std::string literal = nlohmann::json(event_json_text)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.fernwickBridge && window.fernwickBridge.deliver(" + literal + ");";
}

} // namespace fernwick::platform::gtk
