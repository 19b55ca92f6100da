#pragma once

// The pages the end-to-end test serves: the web app's stand-in on the front-end origin and a
// page of another origin. Each reports what it saw by POSTing JSON to /report/{stage} on its
// own server.

namespace fernwick::test {

inline constexpr const char *kAppPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tessra e2e</title>
<style>
  body { font: 14px sans-serif; margin: 24px; color: #123; }
  h1 { color: #0f766e; }
  td { padding: 2px 8px; border-bottom: 1px solid #ddd; vertical-align: top; }
  .ok { color: #0a0; } .err { color: #b00; }
</style></head>
<body>
<h1>Tessra desktop bridge check</h1>
<table id="results"></table>
<p>
  <a id="blank" href="https://example.com/blank" target="_blank">blank</a>
  <a id="ctrl" href="https://example.com/ctrl">ctrl</a>
  <a id="shift" href="https://example.com/shift">shift</a>
  <a id="meta" href="https://example.com/meta" target="_blank">meta</a>
  <a id="alt" href="https://example.com/alt" target="_blank">alt</a>
  <a id="cancelled" href="https://example.com/cancelled" target="_blank">cancelled</a>
  <a id="file" href="file:///etc/hostname" target="_blank">file</a>
  <a id="mailto" href="mailto:someone@example.com" target="_blank">mail</a>
  <shadow-link id="shadow"></shadow-link>
</p>
<script>
  // Registered by the page itself: the link opener must respect a cancelled click.
  document.getElementById("cancelled").addEventListener("click", (e) => e.preventDefault());
  customElements.define("shadow-link", class extends HTMLElement {
    constructor() {
      super();
      this.attachShadow({ mode: "open" }).innerHTML =
        '<a href="https://example.com/shadow" target="_blank"><span id="inner">shadow</span></a>';
    }
  });

  const report = (stage, data) =>
    fetch("/report/" + stage, { method: "POST", body: JSON.stringify(data) });
  const attempt = async (name, args) => {
    try { return { ok: true, value: await window.fernwick.invoke(name, args) }; }
    catch (error) { return { ok: false, error }; }
  };
  const show = (results) => {
    const table = document.getElementById("results");
    for (const [name, r] of Object.entries(results)) {
      const row = table.insertRow();
      row.insertCell().textContent = name;
      const cell = row.insertCell();
      cell.className = r.ok === false ? "err" : "ok";
      cell.textContent = JSON.stringify(r.ok === undefined ? r : (r.ok ? r.value : r.error));
    }
  };
  const click = (element, keys = {}) => element.dispatchEvent(new MouseEvent("click",
    { bubbles: true, cancelable: true, composed: true, button: 0, ...keys }));

  (async () => {
    const results = {};
    const handlers = window.webkit && window.webkit.messageHandlers;
    results.page_api = { fernwick: typeof window.fernwick,
                         channel_in_page_world: typeof (handlers && handlers.fernwick) };
    results.app_info = await attempt("app_info");
    results.wrong_case = await attempt("App_Info");
    results.bad_args = await attempt("tts_local", { text: "Hello", voice: "M1", lang: "en", speed: "1" });
    results.audio_status = await attempt("audio_status");
    results.save_plain = await attempt("tessra_icloud_save", { json: "UklGRiQAAABXQVZF" });
    results.load_plain = await attempt("tessra_icloud_load");
    results.save = await attempt("tessra_icloud_save", { json: '{"items":["é"]}' });
    results.load = await attempt("tessra_icloud_load");
    results.stat = await attempt("tessra_icloud_stat");
    results.bytes = await attempt("tessra_icloud_save", new Uint8Array([1, 2, 3]));
    results.no_args = await attempt("tessra_icloud_save");
    show(results);
    await report("results", results);

    const events = [];
    const eventSeen = new Promise((resolve) => {
      window.fernwick.listen("tessra:e2e", (e) => { events.push(e); resolve(); });
    });
    // A second handler of the same event, removed at once: it must see nothing, and removing
    // it again is harmless. Handlers run in one pass, so once the first has seen the event this
    // one would have too.
    const removed = [];
    const unlisten = await window.fernwick.listen("tessra:e2e", (e) => removed.push(e));
    unlisten();
    unlisten();
    const started = new Promise((resolve) => {
      window.fernwick.listen("tessra:system-started", (e) => resolve(e));
    });
    // listen() resolves once the shell admitted it; a call after it proves both went through.
    await attempt("app_info");
    await report("listening", {});
    await eventSeen;
    await attempt("start_system_capture");
    const capture = await started;
    await attempt("stop_system_capture");
    await report("events", { emitted: events, capture, after_unlisten: removed });

    click(document.getElementById("blank"));
    click(document.getElementById("ctrl"), { ctrlKey: true });
    click(document.getElementById("shift"), { shiftKey: true });
    click(document.getElementById("meta"), { metaKey: true });
    click(document.getElementById("alt"), { altKey: true });
    click(document.getElementById("cancelled"));
    click(document.getElementById("file"));
    click(document.getElementById("shadow").shadowRoot.getElementById("inner"));
    click(document.getElementById("mailto"));
    // Messages are handled in order, so once this answers every click has been handled.
    await attempt("app_info");
    await report("clicked", { still_here: location.href });
  })();
</script>
</body></html>
)HTML";

inline constexpr const char *kOtherOriginPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>elsewhere</title></head>
<body><h1>Another origin</h1>
<a id="blank" href="https://example.com/from-elsewhere" target="_blank">blank</a>
<script>
  const report = (stage, data) =>
    fetch("/report/" + stage, { method: "POST", body: JSON.stringify(data) });
  const attempt = async (name, args) => {
    try { return { ok: true, value: await window.fernwick.invoke(name, args) }; }
    catch (error) { return { ok: false, error }; }
  };
  let leaked = false;
  window.addEventListener("fernwick:event", () => { leaked = true; });
  (async () => {
    const results = {};
    const handlers = window.webkit && window.webkit.messageHandlers;
    results.page_api = { fernwick: typeof window.fernwick,
                         channel_in_page_world: typeof (handlers && handlers.fernwick) };
    results.app_info = await attempt("app_info");
    results.unknown = await attempt("no_such_command");
    try { await window.fernwick.listen("tessra:e2e", () => { leaked = true; }); results.listen = { ok: true }; }
    catch (error) { results.listen = { ok: false, error }; }
    results.opener = await attempt("plugin:opener|open_url", { url: "https://example.com/direct" });
    document.getElementById("blank").dispatchEvent(new MouseEvent("click",
      { bubbles: true, cancelable: true, composed: true, button: 0 }));
    await report("elsewhere", results);
    // The test emits an event once it has this report, then lets the page answer this poll.
    await fetch("/wait-for-emit");
    await new Promise((resolve) => setTimeout(resolve, 500));
    await report("leak", { leaked });
  })();
</script></body></html>
)HTML";

} // namespace fernwick::test
