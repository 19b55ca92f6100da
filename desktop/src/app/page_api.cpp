/*
 * Supplies the script that gives a page its promise-based calls and event subscriptions. Each
 * invoke takes a fresh id, stores its resolve and reject functions in "pending" under that id and
 * dispatches a request event; the response event carrying the same id settles the promise and
 * removes the entry. A subscription is itself an invoke, whose result becomes the key of the
 * handler in "handlers". Incoming events then go to each handler registered for their name, and a
 * handler that throws is logged without stopping the others.
 */
#include "app/page_api.h"

namespace fernwick::app {

// Returns a string literal, so the caller frees nothing. The pending entry must be set before the
// request is dispatched, since DOM dispatch is synchronous and a reply could arrive within it. A
// text reply takes two events: a header with raw set to true puts its id in rawFor, and the next
// value event resolves that call; ids start at 1, so 0 matches no call. Long texts go the other
// way alike: {text: 70000 characters, lang: "en"} sends a header with raw ["text"], a newline and
// {"lang":"en"}, then one part event holding the text. Parts must follow in the order of the raw
// keys.
const char *page_api_script() {
  // Talks to the shell's isolated world through DOM events whose details are texts (see the
  // bridge script of the platform shell).
  return R"JS((() => {
  "use strict";
  if (window.fernwick) return;
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();

  // The call whose text value the next "fernwick:response-value" carries (0: none).
  let rawFor = 0;
  window.addEventListener("fernwick:response", (event) => {
    rawFor = 0;
    if (typeof event.detail !== "string") return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    if (message.raw === true) {
      rawFor = message.id;
      return;
    }
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    const reply = message.reply || {};
    if (reply.ok) entry.resolve(reply.value === undefined ? null : reply.value);
    else entry.reject(typeof reply.error === "string" ? reply.error : String(reply.error));
  });

  window.addEventListener("fernwick:response-value", (event) => {
    const id = rawFor;
    rawFor = 0;
    const entry = pending.get(id);
    if (!entry || typeof event.detail !== "string") return;
    pending.delete(id);
    entry.resolve(event.detail);
  });

  window.addEventListener("fernwick:event", (event) => {
    if (typeof event.detail !== "string") return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    for (const [id, entry] of handlers) {
      if (entry.event !== message.event) continue;
      try { entry.handler({ event: message.event, id, payload: message.payload }); }
      catch (error) { console.error(error); }
    }
  });

  // Text members at least this long are sent as they are, beside the JSON text of the others:
  // writing them into JSON, and reading them back, is what a large call would cost most.
  const LONG_TEXT = 65536;
  const wellFormed = (text) => typeof text.isWellFormed === "function" && text.isWellFormed();
  // The long text members of a plain argument object (whose JSON text would hold them unchanged),
  // and a copy of it without them; null when there are none.
  function longTexts(args) {
    if (args === null || typeof args !== "object") return null;
    const proto = Object.getPrototypeOf(args);
    if ((proto !== Object.prototype && proto !== null) || "toJSON" in args) return null;
    const rest = { ...args };
    const keys = Object.keys(rest).filter((key) => typeof rest[key] === "string" &&
      rest[key].length >= LONG_TEXT && wellFormed(rest[key]) && wellFormed(key));
    if (keys.length === 0) return null;
    const values = keys.map((key) => rest[key]);
    for (const key of keys) delete rest[key];
    return { rest, keys, values };
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      let text = null;
      let bytes = false;
      let long = null;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        bytes = true;
      } else {
        try {
          long = longTexts(args);
          text = JSON.stringify(long ? long.rest : args === undefined ? {} : args);
        } catch (error) { reject(String(error)); return; }
        if (text === undefined) text = "{}";
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      // The argument text follows the call's header on a line of its own, so a long text is not
      // escaped again inside another JSON text; each long text member follows as an event of its
      // own.
      const header = JSON.stringify(long ? { id, name: String(name), bytes, raw: long.keys }
                                         : { id, name: String(name), bytes });
      window.dispatchEvent(new CustomEvent("fernwick:request", {
        detail: text === null ? header : header + "\n" + text,
      }));
      if (long) {
        for (const value of long.values)
          window.dispatchEvent(new CustomEvent("fernwick:request-part", { detail: value }));
      }
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const id = await invoke("plugin:event|listen", { event });
    handlers.set(id, { event, handler });
    return () => {
      if (handlers.delete(id)) invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  }

  Object.defineProperty(window, "fernwick", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)JS";
}

} // namespace fernwick::app
