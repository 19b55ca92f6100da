#include "platform/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

#include "platform/gtk/native_route/protocol.h"
#include "platform/gtk/scheme_address.h"

namespace fernwick::platform::gtk {
namespace {

// The page API (a page script) dispatches "fernwick:request" with a JSON text {id, name, bytes},
// followed by a line break and the argument JSON text when there is one (JSON.stringify writes no
// line break, so the first one ends the header), and waits for "fernwick:response" with
// {id, reply: {ok, value} | {ok: false, error}}. Events arrive as "fernwick:event" with
// {event, payload}. Details are always texts, which pass between script worlds unchanged.
//
// Long text members of the arguments may be left out of the JSON text and sent as they are: the
// header then lists their keys ("raw") and one "fernwick:request-part" event per key follows at
// once, its detail the text. A large text value of an answer comes back the same way: a
// "fernwick:response" whose detail is {id, raw: true}, then "fernwick:response-value" with the
// text. No long text is joined to another or escaped on its way.
//
// Large calls and answers take another route than the channel. With the web process extension
// (kNativeObject), the texts go through shared memory: native.call() hands over the arguments'
// UTF-8 bytes, and a large answer is pushed to native.onanswer() under a number that the call's
// reply names. Without it, a call whose argument text is large first asks the channel for a
// ticket, then sends the text as the body of a POST to the bridge scheme, whose answer is the
// call's reply; a very large reply to a call through the channel comes as tickets, one per part
// of the reply text, and the parts are fetched from the scheme side by side.
constexpr const char *kBridgeBody = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.fernwick;
  if (!channel || window.fernwickBridge) return;
  const candidate = window[nativeName];
  const native = candidate && typeof candidate.call === "function" ? candidate : null;
  // Answers pushed through the extension, by number, until the reply of their call names them
  // (at once; one whose call went away with a reload is dropped after a while).
  const pushed = new Map();
  if (native) {
    native.onanswer = (number, kind, origin, text) => {
      if (origin !== location.origin || typeof text !== "string") return;
      pushed.set(number, kind === "value" ? { raw: text } : text);
      setTimeout(() => pushed.delete(number), 30000);
    };
  }
  const message = (name, args, bytes) => ({
    name: String(name),
    args: typeof args === "string" ? args : null,
    bytes: !!bytes,
    origin: location.origin,
    native: !!native,
  });
  const failure = (error) => JSON.stringify({ ok: false, error: String(error && error.message ? error.message : error) });
  const body = (response) => response.ok ? response.text() : Promise.reject("malformed reply");
  const takePushed = (number) => {
    const answer = pushed.get(number);
    pushed.delete(number);
    return answer === undefined ? failure("malformed reply") : answer;
  };
  const settle = (reply) => {
    if (typeof reply === "string") return reply;
    if (reply && typeof reply.pushed === "number") return takePushed(reply.pushed);
    if (reply && Array.isArray(reply.answer) && reply.answer.every((t) => typeof t === "string")) {
      return Promise.all(reply.answer.map((t) => fetch(scheme + "://answer/" + t, { cache: "no-store" }).then(body)))
        .then((parts) => parts.join(""));
    }
    return failure("malformed reply");
  };
  // The texts' UTF-8 bytes one after another, in a buffer kept for the next large call: on some
  // machines the first touch of fresh memory costs more than the copy into it.
  const encoder = new TextEncoder();
  let scratch = new Uint8Array(0);
  let scratchTimer = 0;
  const encode = (texts) => {
    let need = 0;
    for (const text of texts) need += text.length;
    if (scratch.length < need) scratch = new Uint8Array(need);
    const lengths = [];
    let at = 0;
    texts.forEach((text, i) => {
      const start = at;
      for (let read = 0; ;) {
        const done = encoder.encodeInto(read ? text.slice(read) : text, scratch.subarray(at));
        at += done.written;
        read += done.read;
        if (read >= text.length) break;
        // Characters beyond Latin-1 take more bytes than UTF-16 units: grow for the worst case.
        let more = (text.length - read) * 3;
        for (let j = i + 1; j < texts.length; ++j) more += texts[j].length;
        const grown = new Uint8Array(at + more);
        grown.set(scratch.subarray(0, at));
        scratch = grown;
      }
      lengths.push(at - start);
    });
    clearTimeout(scratchTimer);
    scratchTimer = setTimeout(() => { scratch = new Uint8Array(0); }, 30000);
    return lengths;
  };
  // Through the extension; null when it has no room (the call then takes the bridge scheme).
  const nativeCall = (name, argsText, raw) => new Promise((resolve) => {
    const lengths = encode([argsText, ...raw.values]);
    native.call(name, location.origin, raw.keys, lengths, scratch, (kind, text) => {
      if (kind === "reply") resolve(text);
      else if (kind === "pushed") resolve(takePushed(Number(text)));
      else if (kind === "unavailable") resolve(null);
      else resolve(failure(text));
    });
  });
  // The extension takes names and keys as C strings: one with a NUL or a lone surrogate goes the
  // other way, which handles it as it always did.
  const cString = (text) => !text.includes("\0") && (typeof text.isWellFormed !== "function" || text.isWellFormed());
  const joined = (argsText, raw) => {
    if (raw.keys.length === 0) return argsText;
    const args = JSON.parse(argsText);
    raw.keys.forEach((key, i) => { args[key] = raw.values[i]; });
    return JSON.stringify(args);
  };
  const upload = (name, text) => {
    const call = message(name, text, false);
    return channel.postMessage({ ...call, args: null, upload: true }).then((reply) =>
      reply && typeof reply.upload === "string"
        ? fetch(scheme + "://call/" + reply.upload, { method: "POST", body: call.args, cache: "no-store" }).then(body)
        : channel.postMessage(call).then(settle));
  };
  const post = (name, argsText, bytes, raw) => {
    if (bytes || (raw.keys.length === 0 && (argsText === null || argsText.length <= largeText)))
      return channel.postMessage(message(name, argsText, bytes)).then(settle);
    name = String(name);
    if (native && cString(name) && raw.keys.every(cString)) {
      return nativeCall(name, argsText, raw).then((reply) =>
        reply === null ? upload(name, joined(argsText, raw)) : reply);
    }
    return upload(name, joined(argsText, raw));
  };
  const answer = (id, reply) => {
    if (reply && typeof reply.raw === "string") {
      window.dispatchEvent(new CustomEvent("fernwick:response", { detail: '{"id":' + id + ',"raw":true}' }));
      window.dispatchEvent(new CustomEvent("fernwick:response-value", { detail: reply.raw }));
      return;
    }
    const replyText = typeof reply === "string" ? reply : failure("malformed reply");
    window.dispatchEvent(new CustomEvent("fernwick:response", { detail: '{"id":' + id + ',"reply":' + replyText + "}" }));
  };
  const send = (request, argsText, raw) => {
    post(request.name, argsText, request.bytes, raw).then(
      (reply) => answer(request.id, reply),
      (error) => answer(request.id, failure(error)));
  };
  // A call whose texts sent as they are still arrive, one event each.
  let collecting = null;
  const abandon = () => {
    if (collecting) answer(collecting.request.id, failure("malformed call"));
    collecting = null;
  };
  window.addEventListener("fernwick:request", (event) => {
    abandon();
    if (typeof event.detail !== "string") return;
    const end = event.detail.indexOf("\n");
    let request;
    try { request = JSON.parse(end < 0 ? event.detail : event.detail.slice(0, end)); } catch (_) { return; }
    if (!request || !Number.isSafeInteger(request.id)) return;
    const argsText = end < 0 ? null : event.detail.slice(end + 1);
    const keys = request.raw;
    if (Array.isArray(keys) && keys.length > 0) {
      if (argsText === null || request.bytes || !keys.every((key) => typeof key === "string")) {
        answer(request.id, failure("malformed call"));
        return;
      }
      collecting = { request, argsText, keys, values: [] };
      return;
    }
    send(request, argsText, { keys: [], values: [] });
  });
  window.addEventListener("fernwick:request-part", (event) => {
    if (!collecting) return;
    if (typeof event.detail !== "string") {
      abandon();
      return;
    }
    collecting.values.push(event.detail);
    if (collecting.values.length === collecting.keys.length) {
      const { request, argsText, keys, values } = collecting;
      collecting = null;
      send(request, argsText, { keys, values });
    }
  });
  Object.defineProperty(window, "fernwickBridge", {
    value: Object.freeze({
      post: (name, argsText) => post(name, argsText, false, { keys: [], values: [] }),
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
         "\";\n  const largeText = " + std::to_string(kLargeText) + ";\n  const nativeName = \"" +
         native_route::kNativeObject + "\";" + kBridgeBody + "})();\n";
}

std::string event_delivery_script(const std::string &event_json_text) {
  // A JSON string literal is a JavaScript string literal.
  const std::string literal = nlohmann::json(event_json_text)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.fernwickBridge && window.fernwickBridge.deliver(" + literal + ");";
}

} // namespace fernwick::platform::gtk
