#include "app/page_api.h"

namespace fernwick::app {

const char *page_api_script() {
  // Talks to the shell's isolated world through DOM events whose details are texts (see the
  // bridge script of the platform shell).
  return R"JS((() => {
  "use strict";
  if (window.fernwick) return;
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();

  window.addEventListener("fernwick:response", (event) => {
    if (typeof event.detail !== "string") return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    const reply = message.reply || {};
    if (reply.ok) entry.resolve(reply.value === undefined ? null : reply.value);
    else entry.reject(typeof reply.error === "string" ? reply.error : String(reply.error));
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

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      let text = null;
      let bytes = false;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        bytes = true;
      } else {
        try { text = JSON.stringify(args === undefined ? {} : args); }
        catch (error) { reject(String(error)); return; }
        if (text === undefined) text = "{}";
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      // The argument text follows the call's header on a line of its own, so a long text is not
      // escaped again inside another JSON text.
      const header = JSON.stringify({ id, name: String(name), bytes });
      window.dispatchEvent(new CustomEvent("fernwick:request", {
        detail: text === null ? header : header + "\n" + text,
      }));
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
