// The demo page: every one of the desktop program's fifteen commands and both of its events,
// reached through window.fernwick, each shown as it answers. No framework, nothing fetched.
"use strict";

(() => {
  const api = window.fernwick;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const VOICES = ["M1", "M2", "M3", "M4", "M5", "F1", "F2", "F3", "F4", "F5"];
  const LANGUAGES = ["en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr",
    "hi", "hr", "hu", "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr",
    "uk", "vi", "na"];
  const EVENTS = ["tessra:system-started", "tessra:system-error"];

  // What a command answered, short enough for one line.
  function describe(value) {
    if (typeof value === "string") {
      return value.length > 48 ? `"${value.slice(0, 32)}…" (${value.length} characters)` : JSON.stringify(value);
    }
    if (Array.isArray(value)) {
      const text = JSON.stringify(value.map((v) => (typeof v === "string" && v.length > 48 ? "…" : v)));
      return text.length > 160 ? `${value.length} items` : text;
    }
    const text = JSON.stringify(value);
    return text.length > 160 ? text.slice(0, 157) + "…" : text;
  }

  const call = (name, args) => api.invoke(name, args);

  // Runs a control's action and shows its error as the command gave it.
  function act(errorBox, action) {
    return async (...args) => {
      $(errorBox).textContent = "";
      try { await action(...args); } catch (error) { $(errorBox).textContent = String(error); }
    };
  }

  // --- devices -----------------------------------------------------------------------------------

  const deviceSelects = { input: ["device-input"], output: ["device-listen", "device-speak"] };

  async function refreshDevices() {
    const list = await call("audio_list_devices");
    for (const [kind, ids] of Object.entries(deviceSelects)) {
      const devices = list.filter((d) => d.kind === kind);
      for (const id of ids) {
        const select = $(id), before = select.value;
        select.replaceChildren(new Option(`system default (${kind})`, ""));
        for (const d of devices) select.add(new Option(d.name + (d.default ? " (default)" : ""), d.id));
        if ([...select.options].some((o) => o.value === before)) select.value = before;
      }
    }
    const inputs = list.filter((d) => d.kind === "input").length;
    $("devices-note").textContent = `${inputs} input and ${list.length - inputs} output devices`;
    return list;
  }

  const deviceFor = (role) => $(role === "listen" ? "device-listen" : "device-speak").value || undefined;

  // --- microphone --------------------------------------------------------------------------------

  const mic = { recording: false, pending: [], polling: null, take: null };

  // Collects what the microphone has recorded since the last call; the meter shows its level.
  async function collect() {
    const b64 = await call("audio_take_capture");
    if (typeof b64 !== "string") return 0;
    const parsed = wav.parse(wav.base64ToBytes(b64));
    if (!parsed) throw "the take is not a 16-bit WAV file";
    mic.pending.push(parsed.samples);
    $("mic-level").style.width = `${Math.round(wav.level(parsed.samples) * 100)}%`;
    return parsed.samples.length;
  }

  async function pollMic() {
    while (mic.recording) {
      try { await collect(); } catch (error) { $("mic-error").textContent = String(error); }
      const seconds = mic.pending.reduce((n, s) => n + s.length, 0) / 16000;
      $("mic-state").textContent = `recording, ${seconds.toFixed(1)} s since the last take`;
      await sleep(200);
    }
    $("mic-level").style.width = "0%";
  }

  async function micStart() {
    const device = $("device-input").value || undefined;
    await call("audio_start_capture", device ? { device } : {});
    if (!mic.recording) {
      mic.recording = true;
      mic.polling = pollMic();
    }
  }

  async function micStop() {
    await call("audio_stop_capture");
    mic.recording = false;
    await mic.polling;
    $("mic-state").textContent = "stopped";
  }

  // Everything recorded since the last take, drawn and kept for playing.
  async function micTake() {
    await collect();
    const total = mic.pending.reduce((n, s) => n + s.length, 0);
    if (total === 0) throw "nothing recorded yet: start the microphone first";
    const samples = new Float32Array(total);
    let at = 0;
    for (const part of mic.pending) { samples.set(part, at); at += part.length; }
    mic.pending = [];
    mic.take = { samples, b64: wav.bytesToBase64(wav.encode(samples, 16000)) };
    drawWaveform(samples);
    $("take-info").textContent = `take: ${(total / 16000).toFixed(2)} s at 16 kHz`;
    $("take-play").disabled = false;
    return mic.take;
  }

  function drawWaveform(samples) {
    const canvas = $("waveform"), g = canvas.getContext("2d");
    const style = getComputedStyle(document.documentElement);
    const w = canvas.width, h = canvas.height, mid = h / 2;
    g.fillStyle = style.getPropertyValue("--wave-bg").trim();
    g.fillRect(0, 0, w, h);
    g.fillStyle = style.getPropertyValue("--wave-axis").trim();
    g.fillRect(0, Math.floor(mid), w, 1);
    g.fillStyle = style.getPropertyValue("--wave").trim();
    const per = samples.length / w;
    for (let x = 0; x < w; x++) {
      let lo = 0, hi = 0;
      const from = Math.floor(x * per), to = Math.max(from + 1, Math.floor((x + 1) * per));
      for (let i = from; i < to && i < samples.length; i++) {
        lo = Math.min(lo, samples[i]);
        hi = Math.max(hi, samples[i]);
      }
      const top = mid - hi * mid, bottom = mid - lo * mid;
      g.fillRect(x, top, 1, Math.max(1, bottom - top));
    }
  }

  async function playTake() {
    if (!mic.take) throw "no take yet";
    const role = $("take-role").value;
    await play(mic.take.b64, role, "the last take", mic.take.samples.length / 16000);
  }

  // --- playback ----------------------------------------------------------------------------------

  const playing = { listen: null, speak: null };

  async function play(b64, role, what, seconds, guard) {
    const args = { wav: b64, role };
    const device = deviceFor(role);
    if (device) args.device = device;
    if (guard !== undefined) args.guard = guard;
    await call("audio_play", args);
    // Plays on one role queue behind each other.
    const start = Math.max(Date.now(), playing[role] ? playing[role].until : 0);
    playing[role] = { what, until: start + seconds * 1000 };
  }

  async function playTone(role) {
    const guardText = $("tone-guard").value;
    const guard = guardText === "" ? undefined : guardText === "true";
    const frequency = role === "listen" ? 440 : 660;
    await play(wav.tone(frequency, 1.0), role, `test tone ${frequency} Hz`, 1.0, guard);
  }

  async function pollStatus() {
    for (;;) {
      try {
        const status = await call("audio_status");
        $("status-capturing").textContent = status.capturing ? "yes" : "no";
        $("status-guarded").textContent = status.guarded ? "up" : "down";
      } catch (error) {
        $("playback-error").textContent = String(error);
      }
      for (const role of ["listen", "speak"]) {
        const p = playing[role], left = p ? (p.until - Date.now()) / 1000 : 0;
        $(`playing-${role}`).textContent = left > 0 ? `${p.what}, ${left.toFixed(1)} s left` : "idle";
      }
      await sleep(250);
    }
  }

  // --- system audio ------------------------------------------------------------------------------

  const system = { running: false, frames: 0, polling: null };

  async function pollSystem() {
    while (system.running) {
      try {
        const frames = await call("take_system_frames");
        system.frames += frames.length;
        $("system-frames").textContent = String(system.frames);
        if (frames.length > 0) {
          const bytes = wav.base64ToBytes(frames[frames.length - 1]);
          const samples = wav.pcm16(bytes, 0, bytes.length);
          $("system-level").style.width = `${Math.round(wav.level(samples) * 100)}%`;
        }
      } catch (error) {
        $("system-error").textContent = String(error);
      }
      await sleep(250);
    }
    $("system-level").style.width = "0%";
  }

  async function systemStart() {
    await call("start_system_capture");
    $("system-state").textContent = "starting…";
    if (!system.running) {
      system.running = true;
      system.polling = pollSystem();
    }
  }

  async function systemStop() {
    await call("stop_system_capture");
    system.running = false;
    await system.polling;
    $("system-state").textContent = "stopped";
  }

  // --- speech ------------------------------------------------------------------------------------

  async function speak() {
    const args = { text: $("tts-text").value, voice: $("tts-voice").value, lang: $("tts-lang").value,
                   speed: Number($("tts-speed").value) };
    $("tts-timing").textContent = "waiting for the speech sidecar…";
    const started = performance.now();
    let b64;
    try {
      b64 = await call("tts_local", args);
    } catch (error) {
      $("tts-timing").textContent = "";
      throw error;
    }
    const ms = performance.now() - started;
    const parsed = wav.parse(wav.base64ToBytes(b64));
    const seconds = parsed ? parsed.seconds : 0;
    $("tts-timing").textContent = `audio arrived after ${Math.round(ms)} ms (${seconds.toFixed(2)} s of audio)`;
    if ($("tts-play").checked) await play(b64, "speak", "speech", seconds);
    return b64;
  }

  // --- library file ------------------------------------------------------------------------------

  async function libraryStat() {
    const s = await call("tessra_icloud_stat");
    const when = s.last_modified_ms ? new Date(s.last_modified_ms).toLocaleString() : "never";
    $("library-status").textContent = s.available
      ? `${s.path} · ${s.size_bytes ?? 0} bytes · saved ${when}`
      : `not available (${s.path ?? "no folder"})`;
    return s;
  }

  async function libraryLoad() {
    const text = await call("tessra_icloud_load");
    $("library-editor").value = text ?? "";
    $("library-status").textContent = text === null ? "no library file yet" : `loaded ${text.length} characters`;
    return text;
  }

  async function librarySave() {
    const size = await call("tessra_icloud_save", { json: $("library-editor").value });
    $("library-status").textContent = `saved ${size} bytes`;
    await libraryStat();
    return size;
  }

  // --- links, app info and events ----------------------------------------------------------------

  async function openAddress() {
    $("open-result").textContent = "opening…";
    await call("open_url", { url: $("open-address").value });
    $("open-result").textContent = "handed to the system's opener";
  }

  async function appInfo() {
    const info = await call("app_info");
    $("app-info").textContent = `${info.name} ${info.version} (${info.platform})`;
    return info;
  }

  const eventWaiters = [];

  function logEvent(e) {
    const item = document.createElement("li");
    item.textContent = `${new Date().toLocaleTimeString()} ${e.event} ${JSON.stringify(e.payload)}`;
    $("event-log").prepend(item);
    if (e.event === "tessra:system-started") $("system-state").textContent = "running";
    if (e.event === "tessra:system-error") {
      $("system-state").textContent = "failed";
      $("system-error").textContent = String(e.payload);
    }
    for (const waiter of eventWaiters.splice(0)) waiter(e);
  }

  // The next event of either kind, or null after `ms`.
  const nextEvent = (ms) => new Promise((resolve) => {
    const waiter = (e) => resolve(e);
    eventWaiters.push(waiter);
    setTimeout(() => {
      const at = eventWaiters.indexOf(waiter);
      if (at >= 0) eventWaiters.splice(at, 1);
      resolve(null);
    }, ms);
  });

  // --- self-test ---------------------------------------------------------------------------------

  // Polls `attempt` until it gives something other than undefined, for at most `ms`.
  async function within(ms, attempt) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await attempt();
      if (value !== undefined || Date.now() > end) return value;
      await sleep(100);
    }
  }

  const isWav = (v) => typeof v === "string" && v.startsWith("UklGR");
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  // Each check runs its command once (a few poll for their answer) and says pass, fail or skip.
  const checks = [
    ["app_info", async () => {
      const v = await call("app_info");
      return { ok: isObject(v) && typeof v.name === "string" && typeof v.version === "string", v };
    }],
    ["audio_list_devices", async () => {
      const v = await call("audio_list_devices");
      return { ok: Array.isArray(v) && v.every((d) => typeof d.id === "string" && typeof d.default === "boolean"), v };
    }],
    ["audio_status", async () => {
      const v = await call("audio_status");
      return { ok: isObject(v) && typeof v.capturing === "boolean" && typeof v.guarded === "boolean", v };
    }],
    ["audio_start_capture", async () => {
      const device = $("device-input").value || undefined;
      const v = await call("audio_start_capture", device ? { device } : {});
      const status = await within(2000, async () => ((await call("audio_status")).capturing ? true : undefined));
      return { ok: v === null && status === true, v, note: status ? "capturing" : "audio_status never said capturing" };
    }],
    ["audio_play", async () => {
      const v = await call("audio_play", { wav: wav.tone(523, 0.3), role: "listen" });
      return { ok: v === null, v, note: "a 0.3 s tone on the listen role" };
    }],
    ["audio_take_capture", async () => {
      const v = await within(3000, async () => {
        const b64 = await call("audio_take_capture");
        return isWav(b64) ? b64 : undefined;
      });
      const parsed = isWav(v) ? wav.parse(wav.base64ToBytes(v)) : null;
      return { ok: parsed !== null && parsed.rate === 16000, v,
               note: parsed ? `${parsed.seconds.toFixed(2)} s at ${parsed.rate} Hz` : "no WAV within 3 s" };
    }],
    ["audio_stop_capture", async () => {
      const v = await call("audio_stop_capture");
      return { ok: v === null, v };
    }],
    ["start_system_capture", async () => {
      const event = nextEvent(5000);
      const v = await call("start_system_capture");
      const e = await event;
      return { ok: v === null && e !== null && e.event === "tessra:system-started", v,
               note: e ? `${e.event} ${JSON.stringify(e.payload)}` : "no event within 5 s" };
    }],
    ["take_system_frames", async () => {
      let total = 0;
      const v = await within(3000, async () => {
        const frames = await call("take_system_frames");
        total += frames.length;
        system.frames += frames.length;
        $("system-frames").textContent = String(system.frames);
        return frames.length > 0 ? frames : undefined;
      });
      return { ok: Array.isArray(v) && v.every((f) => typeof f === "string"), v, note: `${total} frames` };
    }],
    ["stop_system_capture", async () => {
      const v = await call("stop_system_capture");
      if (!system.running) $("system-state").textContent = "stopped";
      return { ok: v === null, v };
    }],
    ["tts_local", async () => {
      const started = performance.now();
      const v = await call("tts_local", { text: "Self-test.", voice: "M1", lang: "en", speed: 1.05 });
      const parsed = isWav(v) ? wav.parse(wav.base64ToBytes(v)) : null;
      return { ok: parsed !== null && parsed.samples.length > 0, v,
               note: `${Math.round(performance.now() - started)} ms` };
    }],
    ["tessra_icloud_stat", async () => {
      const v = await call("tessra_icloud_stat");
      return { ok: isObject(v) && typeof v.available === "boolean", v };
    }],
    ["tessra_icloud_load", async () => {
      const v = await call("tessra_icloud_load");
      selfTestLibrary = v;
      return { ok: v === null || typeof v === "string", v };
    }],
    ["tessra_icloud_save", async () => {
      if (typeof selfTestLibrary !== "string") {
        return { skip: true, note: "no library file: the self-test writes back only what is there" };
      }
      const v = await call("tessra_icloud_save", { json: selfTestLibrary });
      const bytes = new TextEncoder().encode(selfTestLibrary).length;
      return { ok: v === bytes, v, note: "wrote back the text it held" };
    }],
    ["open_url", async () => {
      try {
        await call("open_url", { url: "about:blank\u0000" });
        return { ok: false, note: "an address with a NUL character was accepted" };
      } catch (error) {
        return { ok: /NUL/.test(String(error)), v: String(error), note: "refused before any opener ran" };
      }
    }],
  ];
  let selfTestLibrary = null;

  async function selfTest() {
    const table = $("selftest-results");
    table.replaceChildren();
    $("selftest-run").disabled = true;
    const results = [];
    for (const [name, check] of checks) {
      const row = table.insertRow();
      row.insertCell().textContent = name;
      const verdict = row.insertCell();
      const detail = row.insertCell();
      detail.className = "detail";
      verdict.textContent = "…";
      let outcome;
      try {
        outcome = await check();
      } catch (error) {
        outcome = { ok: false, error: String(error) };
      }
      const state = outcome.skip ? "skip" : outcome.ok ? "pass" : "fail";
      verdict.textContent = state;
      verdict.className = state;
      const shown = outcome.error !== undefined ? outcome.error
        : [outcome.v === undefined ? null : describe(outcome.v), outcome.note].filter(Boolean).join(" · ");
      detail.textContent = shown;
      results.push({ command: name, state, detail: shown });
    }
    const failed = results.filter((r) => r.state === "fail").length;
    const skipped = results.filter((r) => r.state === "skip").length;
    $("selftest-summary").textContent =
      `${results.length - failed - skipped} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : "");
    $("selftest-run").disabled = false;
    return results;
  }

  // --- wiring ------------------------------------------------------------------------------------

  async function start() {
    if (!api) {
      $("no-api").hidden = false;
      for (const b of document.querySelectorAll("button")) b.disabled = true;
      return;
    }
    for (const v of VOICES) $("tts-voice").add(new Option(v, v));
    for (const l of LANGUAGES) $("tts-lang").add(new Option(l, l));

    const on = (id, errorBox, action) => $(id).addEventListener("click", act(errorBox, action));
    on("app-info-refresh", "playback-error", appInfo);
    on("devices-refresh", "mic-error", refreshDevices);
    on("mic-start", "mic-error", micStart);
    on("mic-stop", "mic-error", micStop);
    on("mic-take", "mic-error", micTake);
    on("take-play", "mic-error", playTake);
    on("tone-listen", "playback-error", () => playTone("listen"));
    on("tone-speak", "playback-error", () => playTone("speak"));
    on("system-start", "system-error", systemStart);
    on("system-stop", "system-error", systemStop);
    on("tts-speak", "tts-error", speak);
    on("library-stat", "library-error", libraryStat);
    on("library-load", "library-error", libraryLoad);
    on("library-save", "library-error", librarySave);
    on("open-go", "open-result", openAddress);
    on("selftest-run", "selftest-summary", selfTest);

    for (const name of EVENTS) await api.listen(name, logEvent);
    await act("playback-error", appInfo)();
    await act("mic-error", refreshDevices)();
    await act("library-error", libraryStat)();
    pollStatus();
    window.demo.ready = true;
  }

  // For tests and the curious: the same actions the buttons run.
  window.demo = { ready: false, selfTest, micStart, micStop, micTake, playTone, speak, refreshDevices,
                  systemStart, systemStop,
                  pendingSeconds: () => mic.pending.reduce((n, s) => n + s.length, 0) / 16000 };
  start();
})();
