/*
 * Holds the HTML and JavaScript that the tests feed to their page servers, or to the shell as
 * bridge scripts, as string constants. The pages are built once at start-up by joining raw
 * literals around a shared probe, which has to land inside a script element; the tests pass on
 * their c_str(), so the strings must stay unchanged while a server uses them. A page's script is
 * one async chain whose stage names are the handshake with the test's driver thread: renaming or
 * reordering a stage leaves the driver waiting until its timeout. The two abuse scripts catch
 * their own errors into the report, so it is posted even after a failure.
 */
#pragma once

// The pages the end-to-end test serves: the web app's stand-in on the front-end origin and a
// page of another origin. Each reports what it saw by POSTing JSON to /report/{stage} on its
// own server.

#include <string>

namespace fernwick::test {

// Asks the bridge scheme directly, without a ticket from the bridge's channel (the same probe in
// every page and frame of these tests).
inline constexpr const char *kSchemeProbeScript =
    R"JS(  // The bridge scheme asked directly, without a ticket from the bridge's channel: forged, absent
  // and malformed tickets, wrong methods, a missing body and many requests at once. Returns the
  // requests that got any answer (none should).
  const schemeProbe = async () => {
    const forged = () => Array.from({ length: 32 }, () => "0123456789abcdef"[Math.floor(Math.random() * 16)]).join("");
    const ticket = forged();
    const tries = [
      ["fernwick-bridge://call/" + ticket, { method: "POST", body: '{"json":"forged"}' }],
      ["fernwick-bridge://call/" + ticket, { method: "GET" }],
      ["fernwick-bridge://call/" + ticket, { method: "POST" }],
      ["fernwick-bridge://call/", { method: "POST", body: '{"json":"forged"}' }],
      ["fernwick-bridge://call/" + ticket.toUpperCase(), { method: "POST", body: "{}" }],
      ["fernwick-bridge://answer/" + ticket, {}],
      ["fernwick-bridge://answer/", {}],
      ["fernwick-bridge://answer/../call/" + ticket, { method: "POST", body: "{}" }],
    ];
    for (let i = 0; i < 100; ++i) {
      tries.push(["fernwick-bridge://call/" + forged(), { method: "POST", body: '{"json":"forged"}' }]);
    }
    const outcomes = await Promise.all(tries.map(([url, init]) =>
      fetch(url, init).then((r) => url + " answered " + r.status, () => null)));
    return outcomes.filter((o) => o !== null);
  };
)JS";

// The stages run in the order results, listening, events, clicked. The driver emits tessra:e2e
// only after "listening", so the handlers must be registered before that report or eventSeen never
// resolves. The test counts this page's traffic: seven tessra_icloud_save calls are routed (the
// oversize one is not), so another save changes that total. Sizes matter too: the "é" save is 16
// bytes but 15 characters, 4608 * 1024 is 4718592 bytes against a limit of 4194304, and 80 calls
// at once exceed 64 tickets. after_oversize compares with `second`, the last save that ran.
inline const std::string kAppPage =
    std::string(R"HTML(<!doctype html>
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
<iframe id="foreign" src="http://127.0.0.1:3001/frame" width="300" height="60"></iframe>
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
)HTML") +
    kSchemeProbeScript +
    R"HTML(  const click = (element, keys = {}) => element.dispatchEvent(new MouseEvent("click",
    { bubbles: true, cancelable: true, composed: true, button: 0, ...keys }));

  (async () => {
    const results = {};
    const handlers = window.webkit && window.webkit.messageHandlers;
    results.page_api = { fernwick: typeof window.fernwick,
                         channel_in_page_world: typeof (handlers && handlers.fernwick),
                         extension_in_page_world: typeof window.fernwickNative };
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

    // Large arguments and answers take the bridge scheme; what the page gets stays the same.
    const items = Array.from({ length: 40000 }, (_, i) => ({ title: 'Vorlesung "' + i + '" é', text: "日本語\n" }));
    const large = JSON.stringify({ items });
    results.large_save = await attempt("tessra_icloud_save", { json: large });
    results.large_save_expected = new TextEncoder().encode(large).length;
    const loaded = await attempt("tessra_icloud_load");
    results.large_load = { ok: loaded.ok, same: loaded.value === large, length: large.length };
    results.large_bad_args = await attempt("tts_local", { text: "x".repeat(70000), voice: "M1", lang: "en", speed: "1" });
    results.large_bytes = await attempt("tessra_icloud_save", new Uint8Array(100000));
    // Calls are handled in the order they were made, whatever their size.
    const second = large.replaceAll("Vorlesung", "Seminar");
    const [, afterwards] = await Promise.all([
      attempt("tessra_icloud_save", { json: second }), attempt("tessra_icloud_load")]);
    results.large_in_order = afterwards.ok && afterwards.value === second;
    // Beyond the shell's limit (4 MiB in this test): a clear error, and nothing runs.
    results.oversize = await attempt("tessra_icloud_save", { json: "x".repeat(4608 * 1024) });
    results.after_oversize = (await attempt("tessra_icloud_load")).value === second;
    // More large calls at once than the shell holds tickets for: each still gets its answer.
    const many = await Promise.all(Array.from({ length: 80 }, () =>
      attempt("tts_local", { text: "x".repeat(70000), voice: "M1", lang: "en", speed: "1" })));
    results.many_large = many.filter((r) => JSON.stringify(r) !== JSON.stringify(results.bad_args)).length;
    results.scheme = await schemeProbe();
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

// A refused listen() alone would not prove that no event arrives, so `leaked` is set from two
// places: the handler passed to listen(), and a plain window listener for "fernwick:event" added
// before the first call. The wait and the further 500 ms give a wrongly delivered event time to
// show; without them `leaked` would be reported as false before the emit. listen() has its own try
// because attempt() wraps only invoke(). The link is clicked before the "elsewhere" report, and
// the test later checks that the opener still holds just the five addresses from the app's page.
// The 70000-character save is the single save the test expects from this origin.
inline const std::string kOtherOriginPage = std::string(R"HTML(<!doctype html>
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
)HTML") + kSchemeProbeScript +
                                            R"HTML(  let leaked = false;
  window.addEventListener("fernwick:event", () => { leaked = true; });
  (async () => {
    const results = {};
    const handlers = window.webkit && window.webkit.messageHandlers;
    results.page_api = { fernwick: typeof window.fernwick,
                         channel_in_page_world: typeof (handlers && handlers.fernwick),
                         extension_in_page_world: typeof window.fernwickNative };
    results.app_info = await attempt("app_info");
    results.unknown = await attempt("no_such_command");
    try { await window.fernwick.listen("tessra:e2e", () => { leaked = true; }); results.listen = { ok: true }; }
    catch (error) { results.listen = { ok: false, error }; }
    results.opener = await attempt("plugin:opener|open_url", { url: "https://example.com/direct" });
    results.large = await attempt("tessra_icloud_save", { json: "x".repeat(70000) });
    results.scheme = await schemeProbe();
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

// A frame of another origin inside the app's page: it has no page API, and the bridge scheme,
// which it can reach like any frame, gives it nothing.
inline const std::string kForeignFramePage = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>frame</title></head><body>frame<script>
  const report = (stage, data) =>
    fetch("/report/" + stage, { method: "POST", body: JSON.stringify(data) });
)HTML") + kSchemeProbeScript +
                                             R"HTML(  (async () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    await report("frame", { fernwick: typeof window.fernwick,
                            channel: typeof (handlers && handlers.fernwick),
                            extension: typeof window.fernwickNative,
                            scheme: await schemeProbe() });
  })();
</script></body></html>
)HTML";

// A bridge script (it runs in the shell's isolated world, where the channel is) that takes real
// tickets and misuses them: a second use, the wrong method, no body, a ticket of the other kind,
// arguments that are not JSON, arguments beyond the limit. It reports to /report/abuse.
inline constexpr const char *kTicketAbuseScript = R"JS((async () => {
  const channel = window.webkit.messageHandlers.fernwick;
  const origin = location.origin;
  const ticket = async (name) =>
    (await channel.postMessage({ name, args: null, bytes: false, origin, upload: true })).upload;
  const call = (t, init) => fetch("fernwick-bridge://call/" + t, init);
  const text = (request) => request.then((r) => r.text(), () => "refused");
  const out = {};
  try {
    let t = await ticket("first");
    out.first = await text(call(t, { method: "POST", body: '{"n":1}' }));
    out.replayed = await text(call(t, { method: "POST", body: '{"n":2}' }));
    out.get = await text(call(await ticket("get"), {}));
    out.no_body = await text(call(await ticket("no_body"), { method: "POST" }));
    out.not_json = await text(call(await ticket("not_json"), { method: "POST", body: "{nope" }));
    out.too_large = await text(call(await ticket("too_large"), { method: "POST", body: "x".repeat(1100000) }));
    const big = await channel.postMessage({ name: "big", args: "{}", bytes: false, origin });
    out.answer_as_call = await text(call(big.answer[0], { method: "POST", body: "{}" }));
    out.answer_by_post = await text(fetch("fernwick-bridge://answer/" + big.answer[0], { method: "POST", body: "{}" }));
    out.big = await channel.postMessage({ name: "big", args: "{}", bytes: false, origin });
    out.big_length = (await text(fetch("fernwick-bridge://answer/" + out.big.answer[0]))).length;
    out.big_again = await text(fetch("fernwick-bridge://answer/" + out.big.answer[0]));
    // An answer of several parts, each ending on a character boundary of multi-byte text.
    const huge = await channel.postMessage({ name: "huge", args: "{}", bytes: false, origin });
    const parts = await Promise.all(huge.answer.map((t) => text(fetch("fernwick-bridge://answer/" + t))));
    out.huge_parts = parts.length;
    out.huge_same = parts.join("") === JSON.stringify({ ok: true, value: "é日本語".repeat(1000000) });
    out.after = await channel.postMessage({ name: "after", args: '{"n":3}', bytes: false, origin });
  } catch (error) {
    out.error = String(error);
  }
  await fetch("/report/abuse", { method: "POST", body: JSON.stringify(out) });
})();
)JS";

// A bridge script (it runs in the shell's isolated world, beside the bridge) that hands the web
// process extension calls no bridge would make: parts that do not add up, arguments that are not
// an object, members twice, bytes that are not UTF-8, more than the shell takes, an origin that is
// not the page's, and arguments of the wrong types. Valid calls in between show that order holds
// and that a large answer arrives whole. It reports to /report/abuse.
inline constexpr const char *kNativeAbuseScript = R"JS((async () => {
  const native = window.fernwickNative;
  const origin = location.origin;
  const encode = (text) => new TextEncoder().encode(text);
  const callAs = (name, from, keys, lengths, bytes) => new Promise((resolve) =>
    native.call(name, from, keys, lengths, bytes, (kind, text) => resolve(kind + " " + text)));
  const call = (name, keys, lengths, bytes) => callAs(name, origin, keys, lengths, bytes);
  const out = { native: typeof native };
  try {
    const answers = new Map();
    const bridgeAnswer = native.onanswer;
    native.onanswer = (number, kind, from, text) => {
      answers.set(number, { kind, from, text });
      bridgeAnswer(number, kind, from, text);
    };
    out.first = await call("first", [], [7], encode('{"n":1}'));
    out.short_bytes = await call("short_bytes", [], [100], encode("{}"));
    out.mismatch = await call("mismatch", ["a"], [2], encode("{}"));
    out.negative = await call("negative", [], [-1], encode("{}"));
    out.fraction = await call("fraction", [], [1.5], encode("{}"));
    out.no_number = await call("no_number", [], ["2"], encode("{}"));
    out.not_bytes = await call("not_bytes", [], [2], "{}");
    out.nul_key = await call("nul_key", ["a\0b"], [2, 1], encode("{}x"));
    out.no_name = await callAs(1, origin, [], [2], encode("{}"));
    out.not_json = await call("not_json", [], [5], encode("{nope"));
    out.array = await call("array", [], [2], encode("[]"));
    out.duplicate = await call("duplicate", ["a"], [9, 1], encode('{"a":"x"}y'));
    out.twice = await call("twice", ["a", "a"], [2, 1, 1], encode("{}xy"));
    out.bad_utf8 = await call("bad_utf8", ["a"], [2, 1], new Uint8Array([123, 125, 0xff]));
    const big = new Uint8Array(1100002);
    big.set(encode("{}"));
    big.fill(120, 2);
    out.too_large = await call("too_large", ["a"], [2, 1100000], big);
    out.elsewhere = await callAs("elsewhere", "http://127.0.0.1:3001", [], [2], encode("{}"));
    out.raw = await call("raw", ["text"], [7, 6], encode('{"n":2}héllo'));
    const pushed = await call("huge", [], [2], encode("{}"));
    out.huge_kind = pushed.split(" ")[0];
    const answer = answers.get(Number(pushed.split(" ")[1]));
    out.huge_answer = answer ? { kind: answer.kind, same: answer.text === "é日本語".repeat(1000000), from: answer.from === origin } : null;
    out.after = await call("after", [], [7], encode('{"n":3}'));
  } catch (error) {
    out.error = String(error);
  }
  await fetch("/report/abuse", { method: "POST", body: JSON.stringify(out) });
})();
)JS";

} // namespace fernwick::test
