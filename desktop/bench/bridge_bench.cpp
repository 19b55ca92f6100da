// Round trips through the real bridge, each figure printed beside its goal: a page in the GTK
// window times app_info, 1 MB answers, library saves and loads and audio_play (a valid WAV and
// invalid base64) at several sizes, while a probe thread measures how long the window's main
// loop is held during each phase. Needs a display.
//
//   fernwick_bridge_bench [--quick] [--sizes=1,10,30,50]
//
// The page checks every answer (size and content), so a broken path cannot report a fast time.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "audio/play_decode.h"
#include "large_wav.h"
#include "library_file/library_file.h"
#include "machine_facts.h"
#include "page_server.h"
#include "platform/fake_audio/fake_audio_host.h"
#include "platform/fake_capture/fake_capture_service.h"
#include "platform/gtk/gtk_shell.h"
#include "tessra/base64.h"
#include "test_support.h"

namespace {

using namespace fernwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page's program; CONFIG is prepended by main().
constexpr const char *kPageScript = R"JS(
  const MB = 1048576;
  const report = (stage, data) => fetch("/report/" + stage, { method: "POST", body: JSON.stringify(data) });
  const show = (text) => { document.getElementById("out").textContent = text; };
  // Each phase makes n + 1 back-to-back calls: the program times the gap between one call's
  // arrival and the next, which is one whole round trip as the page sees it. The page's own
  // clock (performance.now() is coarse in WebKitGTK) gives the mean as a cross-check.
  const page_mean_ms = {};
  async function phase(name, n, command, args, check) {
    show(name);
    const t0 = performance.now();
    for (let i = 0; i <= n; ++i) {
      let value, failed = false;
      try { value = await window.fernwick.invoke(command, { ...args, phase: name }); }
      catch (error) { value = error; failed = true; }
      if (!check(value, failed)) {
        throw name + ": " + command + " answered something else: " + String(value).slice(0, 200);
      }
    }
    page_mean_ms[name] = (performance.now() - t0) / (n + 1);
  }
  const answered = (v, failed) => !failed;

  // A library file: JSON-like ASCII text with quotes and escapes, exactly `bytes` long.
  function libraryText(bytes) {
    const record = '{"id":"lecture-0042","title":"Cells and \\"their\\" walls","notes":"one\\ntwo","tags":["bio","week 3"]},';
    return ('{"lectures":[' + record.repeat(Math.ceil(bytes / record.length) + 1)).slice(0, bytes);
  }
  // A few slices, so a check of a long answer costs little but a wrong one still fails.
  function sameText(a, b) {
    if (typeof a !== "string" || a.length !== b.length) return false;
    for (const at of [0, b.length >> 1, Math.max(0, b.length - 97)])
      if (a.slice(at, at + 97) !== b.slice(at, at + 97)) return false;
    return true;
  }
  function toBase64(bytes) {
    const parts = [];
    const step = 3 * 16384; // a multiple of 3: no padding between the parts
    for (let i = 0; i < bytes.length; i += step)
      parts.push(btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + step))));
    return parts.join("");
  }
  // A 32-bit float stereo 48 kHz WAV (a quiet 100 Hz tone) whose base64 text is about `length`.
  function wavBase64(length) {
    const bytes = Math.floor(length / 4) * 3;
    const data = Math.floor((bytes - 44) / 8) * 8;
    const buffer = new ArrayBuffer(44 + data);
    const v = new DataView(buffer);
    const tag = (at, s) => { for (let i = 0; i < 4; ++i) v.setUint8(at + i, s.charCodeAt(i)); };
    tag(0, "RIFF"); v.setUint32(4, 36 + data, true); tag(8, "WAVE");
    tag(12, "fmt "); v.setUint32(16, 16, true); v.setUint16(20, 3, true); v.setUint16(22, 2, true);
    v.setUint32(24, 48000, true); v.setUint32(28, 48000 * 8, true); v.setUint16(32, 8, true);
    v.setUint16(34, 32, true); tag(36, "data"); v.setUint32(40, data, true);
    const f = new Float32Array(buffer, 44, data / 4);
    const period = 2 * 480;
    for (let i = 0; i < Math.min(period, f.length); ++i) f[i] = 0.25 * Math.sin(2 * Math.PI * (i >> 1) / 480);
    for (let filled = period; filled < f.length; filled *= 2)
      f.copyWithin(filled, 0, Math.min(filled, f.length - filled));
    return toBase64(new Uint8Array(buffer));
  }

  // Whether the page's JavaScript runs compiled: a tight loop takes about ten times longer
  // without the JIT.
  function loopMs() {
    const t0 = performance.now();
    let x = 0;
    for (let i = 0; i < 20000000; ++i) x = (x + i * i) | 0;
    return [performance.now() - t0, x];
  }

  (async () => {
    try {
      const page_loop_ms = loopMs()[0];
      await phase("warmup", 50, "app_info", {}, answered);
      await phase("app_info", CONFIG.app_info_calls, "app_info", {}, (v) => v && v.name === "Tessra");
      const megabyte = (v) => typeof v === "string" && v.length === MB;
      await phase("library_1mb", CONFIG.megabyte_calls, "tessra_icloud_load", {}, megabyte);
      await phase("tts_1mb", CONFIG.megabyte_calls, "tts_local",
                  { text: "x", voice: "M1", lang: "en", speed: 1 }, megabyte);
      const lengths = {};
      for (const mb of CONFIG.sizes) {
        const n = CONFIG.reps(mb);
        {
          const text = libraryText(mb * MB);
          await phase("save_" + mb, n, "tessra_icloud_save", { json: text }, (v, failed) => !failed && v === mb * MB);
          await phase("load_" + mb, n, "tessra_icloud_load", {}, (v, failed) => !failed && sameText(v, text));
        }
        {
          const wav = wavBase64(mb * MB);
          const bad = wav.slice(0, -1) + "*"; // the decoder has to read all of it to find the fault
          lengths[mb] = wav.length;
          await phase("play_wav_" + mb, n, "audio_play", { wav, role: "listen" }, (v, failed) => !failed && v === null);
          await phase("play_bad_" + mb, n, "audio_play", { wav: bad, role: "listen" },
                      (v, failed) => failed && String(v).startsWith("base64 decode:"));
        }
      }
      show(JSON.stringify(page_mean_ms, null, 2));
      await report("figures", { page_mean_ms, wav_lengths: lengths, page_loop_ms });
    } catch (error) {
      show(String(error));
      await report("figures", { error: String(error) });
    }
  })();
)JS";

// The default sizes contain 30 and 50, the two at which the large calls have a time goal; a list
// without them prints those figures without a verdict.
struct Options {
  bool quick = false;
  std::vector<int> sizes_mb{1, 10, 30, 50};
};

// Later arguments win over earlier ones, and a bad one ends the program with status 2 before
// anything has been set up.
Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      o.quick = true;
    } else if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      o.sizes_mb.clear();
      // strtol stops at the first character that is not a digit. A comma is stepped over; anything
      // else stays for the next round, where nothing can be converted and end == p refuses it:
      // "1,10x" takes 1 and 10 and then fails at the x.
      for (const char *p = argv[i] + 8; *p;) {
        char *end = nullptr;
        const long mb = std::strtol(p, &end, 10);
        if (end == p || mb < 1 || mb > 200) {
          std::fprintf(stderr, "--sizes: whole megabytes from 1 to 200, comma separated\n");
          std::exit(2);
        }
        o.sizes_mb.push_back(static_cast<int>(mb));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--sizes=1,10,30,50]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// CONFIG has to stand before the page's program in the same script, because that program reads it
// as soon as it runs. reps is written out as a JavaScript function: a full run asks for 5
// repetitions at 10 MB and 3 at 30 MB, a quick run for 1 at each size.
std::string page_html(const Options &o) {
  std::string sizes;
  for (int mb : o.sizes_mb)
    sizes += (sizes.empty() ? "" : ",") + std::to_string(mb);
  const std::string config =
      "const CONFIG = { app_info_calls: " + std::string(o.quick ? "300" : "1000") +
      ", megabyte_calls: " + (o.quick ? "10" : "50") + ", sizes: [" + sizes + "], reps: (mb) => " +
      (o.quick ? "1" : "(mb >= 30 ? 3 : 5)") + " };";
  return "<!doctype html><html><body><pre id=\"out\">running</pre><script>" + config + kPageScript +
         "</script></body></html>";
}

// The same kinds of data as the page sends, built here to time the command bodies alone.
std::string library_text(std::size_t bytes) {
  const std::string record =
      R"({"id":"lecture-0042","title":"Cells and \"their\" walls","notes":"one\ntwo","tags":["bio","week 3"]},)";
  std::string text = R"({"lectures":[)";
  // The loop overshoots and resize() cuts back, so the length is exact to the byte. The outer
  // array is never closed, so this is text of the right kind and not a complete JSON document.
  while (text.size() < bytes)
    text += record;
  text.resize(bytes);
  return text;
}

// Sorts the times and takes the one at index runs / 2, which for 3 runs is the middle one, so a
// single slow run does not move the result. runs must be at least 1, since an empty list has no
// such element.
template <class F> double median_ms_of(int runs, F &&f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// What each large body costs without the bridge, per phase name (in the HOME the bench uses).
std::map<std::string, double> time_bodies(const std::vector<int> &sizes_mb) {
  // The keys must equal the phase names that the page builds, such as "save_30", because main()
  // looks the bodies up by phase.
  std::map<std::string, double> body;
  for (int mb : sizes_mb) {
    // Megabytes here are binary, as on the page: 30 becomes 31457280 bytes.
    const std::size_t size = static_cast<std::size_t>(mb) << 20;
    const std::string n = std::to_string(mb);
    {
      const std::string text = library_text(size);
      // Saving comes before loading, so that the load below reads a file of this size.
      body["save_" + n] = median_ms_of(3, [&] {
        if (!library_file::tessra_icloud_save(text))
          std::fprintf(stderr, "body: save failed\n");
      });
      body["load_" + n] = median_ms_of(3, [&] {
        if (!library_file::tessra_icloud_load())
          std::fprintf(stderr, "body: load failed\n");
      });
    }
    std::string wav = bench::wav_base64(size);
    body["play_wav_" + n] = median_ms_of(3, [&] {
      if (!audio::decode_play_audio(wav))
        std::fprintf(stderr, "body: decode failed\n");
    });
    // Only the last symbol is spoilt, as on the page. The check below is turned round to match:
    // here a successful decode is the error.
    wav.back() = '*';
    body["play_bad_" + n] = median_ms_of(3, [&] {
      if (audio::decode_play_audio(wav))
        std::fprintf(stderr, "body: invalid base64 decoded\n");
    });
  }
  return body;
}

// One call of the page as the program saw it; the phase is the extra argument that the page adds
// to its calls.
struct Arrival {
  std::string phase;
  Clock::time_point at;
};

// Round trips of one phase from the arrival times of its consecutive calls, sorted.
std::vector<double> round_trips(const std::vector<Arrival> &arrivals, const std::string &phase) {
  std::vector<double> out;
  // Only neighbours of the same phase count, which drops the gap where one phase ends and the next
  // begins. That is why the page makes n + 1 calls: 6 arrivals give 5 round trips.
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i - 1].phase == phase && arrivals[i].phase == phase) {
      out.push_back(
          std::chrono::duration<double, std::milli>(arrivals[i].at - arrivals[i - 1].at).count());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the element at index q * n, rounded down and held to the last one: for 1000 samples and q
// = 0.99 that is index 990. The input must be sorted already; -1 stands for no samples.
double quantile(const std::vector<double> &sorted, double q) {
  if (sorted.empty())
    return -1;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// An even count averages the two middle values: 1, 2, 4, 9 gives 3. As in quantile(), the input
// must be sorted and -1 means that there is nothing to measure.
double median(const std::vector<double> &sorted) {
  if (sorted.empty())
    return -1;
  const std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// One line: what, the figure, the goal and whether it is met (no goal: informative only).
void line(const std::string &what, double value, const char *unit, const char *goal = nullptr,
          bool met = true) {
  // The goal pointer decides whether a verdict appears at all; without one, met is ignored. The
  // column widths match the heading that main() prints.
  std::printf("%-46s %10.3f %-6s %-14s %s\n", what.c_str(), value, unit, goal ? goal : "",
              goal ? (met ? "met" : "NOT MET") : "");
}

// Posts a tiny task to the main queue every 2 ms and records, per phase, the longest time a
// task waited to run: the longest the main loop was held during that phase.
class StallProbe {
public:
  StallProbe(platform::Shell &shell, const std::string &phase) : shell_(shell), phase_(phase) {}
  ~StallProbe() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      // One task is under way at a time: the next is posted only after the last has run, so
      // waiting tasks do not pile up behind a held loop and add to each other's times.
      while (!stopping_) {
        // The promise is shared with the task because this thread may leave the loop on stopping_
        // while the task is still queued.
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        const auto posted = Clock::now();
        // The phase is read when the task runs, not when it is posted, so a wait that spans a
        // change of phase is charged to the new one.
        const bool queued = shell_.post([this, ran, posted] {
          const double ms =
              std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          double &worst = worst_[phase_]; // main thread only, like phase_
          worst = std::max(worst, ms);
          ran->set_value();
        });
        if (!queued)
          break;
        // A task dropped at shutdown breaks its promise, which also makes the future ready.
        while (!stopping_ && done.wait_for(100ms) != std::future_status::ready) {
        }
        // A hold shorter than this pause can fall between two tasks unseen, which matters little
        // beside a goal of 50 ms.
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Can be called twice, as happens when main() stops the probe and the destructor does so again:
  // the second time there is no thread left to join.
  void stop() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // After stop().
  double worst(const std::string &phase) const {
    // The map is written by tasks on the main loop without a lock, so it can be read only once
    // they have ceased. -1 means that no task ran during the phase, which callers must tell apart
    // from a short wait.
    auto it = worst_.find(phase);
    return it == worst_.end() ? -1 : it->second;
  }

private:
  // Used from the probe's thread, so the shell has to live until stop() has returned.
  platform::Shell &shell_;
  // A reference on purpose: the string changes as calls arrive, and a copy would stay at the phase
  // of the start.
  const std::string &phase_;
  std::map<std::string, double> worst_;
  // Set by the thread that stops the probe and read by the probe's own thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace

// Times the command bodies alone, then runs the application until the page reports, then prints
// the figures. The result is 2 when the set-up fails, 1 when the page delivers no figures and
// otherwise 0, even if a goal was missed: the verdicts are only in the output.
int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "bridge_bench needs a display (DISPLAY)\n");
    return 2;
  }
  test::TempDir home, data, resources;
  // HOME must point to the temporary folder before the first save, or the bench would write into
  // the user's own library. Being declared after the folder, this object dies first, so HOME is
  // restored before the folder goes.
  test::ScopedEnv home_env("HOME", home.path().string());
  // Done before the application exists, so that neither the page nor the probe competes with the
  // bodies for time.
  const auto body_ms = time_bodies(options.sizes_mb);
  // 1 MB of base64 text in the library file and from the tts stand-in.
  const std::string megabyte = tessra::base64_encode(std::string(786432, 'x'));
  // Must follow time_bodies(), whose saves leave their own text in the library. 786432 bytes
  // encode to 786432 / 3 * 4 = 1048576 symbols, exactly the length that the page insists on.
  test::write_file(home.path() /
                       "Library/Mobile Documents/com~apple~CloudDocs/Tessra Library/library.json",
                   megabyte);

  const std::string html = page_html(options);
  test::PageServer server("127.0.0.1", 3000, "/app", html.c_str());
  // The frontend address set below names this port, so a taken port ends the run instead of
  // leading to another one.
  if (!server.bound()) {
    std::fprintf(stderr, "port 3000 is taken\n");
    return 2;
  }

  app::AssemblyOptions o;
  o.make_shell = [] {
    return std::make_unique<platform::GtkShell>(platform::GtkShell::kDefaultMaxUploadMiB,
                                                FERNWICK_WEB_EXTENSIONS_DIR);
  };
  o.make_audio_host = [] {
    // One output device that takes playback at once; nothing renders, so plays only queue.
    auto host = std::make_shared<platform::fake::FakeAudioHost>();
    const auto speakers =
        host->add_device({.name = "Bench Speakers", .output = platform::StreamConfig{2, 48000}});
    host->set_default(platform::Direction::Output, speakers);
    return host;
  };
  o.make_capture_service = [] { return std::make_shared<platform::FakeCaptureService>(); };
  o.opener = std::make_shared<test::RecordingOpener>();
  o.config = app::Configuration::build_time();
  o.config.frontend_url = "http://localhost:3000/app";
  // Answers at once with its own copy of the text whatever the arguments are, so the tts_1mb phase
  // times the way through the bridge and no speech synthesis.
  o.tts = [megabyte](auto &&...) { return Result<std::string>(megabyte); };
  o.resource_dir = resources.path();
  o.data_dir = data.path() / "app";
  std::vector<Arrival> arrivals; // main thread only until the loop has ended
  // Room for far more than the default run needs, so the list does not move while calls are being
  // timed: 51 warm-up calls, 1001 of app_info, 2 * 51 with 1 MB and 80 with large bodies make
  // 1234.
  arrivals.reserve(4000);
  std::string current_phase; // main thread only
  // Calls without a phase are left out of the record. The closure refers to the two variables
  // above, so they have to outlive the application.
  o.observe_call = [&](const platform::PageCall &call) {
    if (call.args.is_object() && call.args.contains("phase") && call.args["phase"].is_string()) {
      current_phase = call.args["phase"].get<std::string>();
      arrivals.push_back({current_phase, Clock::now()});
    }
  };
  auto assembled = app::Application::assemble(std::move(o));
  if (!assembled) {
    std::fprintf(stderr, "%s\n", assembled.error().c_str());
    return 2;
  }
  auto app = std::move(*assembled);

  bench::print_machine_facts();
  const double load_before = bench::load_average_now();
  // The probe gets the very string that the observer updates, which is how its stalls are sorted
  // by phase.
  StallProbe probe(app->shell(), current_phase);
  probe.start();
  Json figures;
  // run() keeps this thread busy until the window closes, so another thread waits for the page's
  // report. It closes the window even when the wait ends without one, so that run() can still
  // return.
  std::thread driver([&] {
    if (auto f = server.wait_for("figures", 3600s))
      figures = *f;
    app->shell().close_window("main");
  });
  app->run();
  // The order matters: the join makes figures readable here without a lock, and the probe posts
  // through the application's shell, so it must have stopped before the application is destroyed.
  driver.join();
  probe.stop();
  app.reset();

  // Null means that no report came in time; an "error" member means that the page threw, for
  // instance because an answer failed its check.
  if (figures.is_null() || figures.contains("error")) {
    std::fprintf(stderr, "no figures: %s\n", figures.dump().c_str());
    return 1;
  }
  const auto &mean = figures["page_mean_ms"];
  // The page's mean covers all n + 1 calls of a phase, whereas the arrival times give n gaps, so
  // the two agree only roughly.
  auto page_mean = [&](const std::string &phase) { return mean.value(phase, -1.0); };

  std::printf("load average (1 min): %.2f before, %.2f after\n", load_before,
              bench::load_average_now());
  const double loop = figures.value("page_loop_ms", -1.0);
  // About 0.1 s with the JIT and 1 s without it on this kind of machine when it is quiet; both
  // several times longer under load.
  std::printf("page: a 2e7-step loop took %.0f ms (quiet: ~100 ms with JavaScriptCore's JIT, "
              "~1000 ms without)\n",
              loop);
  std::printf("%-46s %10s %-6s %-14s %s\n", "figure", "value", "", "goal", "verdict");
  {
    const auto s = round_trips(arrivals, "app_info");
    line("app_info round trip, median (n=" + std::to_string(s.size()) + ")", median(s), "ms");
    line("app_info round trip, p99", quantile(s, 0.99), "ms", "<= 3 ms", quantile(s, 0.99) <= 3);
    line("app_info round trip, max", s.empty() ? -1 : s.back(), "ms");
    line("  page clock mean", page_mean("app_info"), "ms");
  }
  // Both phases return the same text, once read from the library file and once handed over by the
  // tts function above, so their difference comes from the two command paths.
  for (const char *phase : {"library_1mb", "tts_1mb"}) {
    const auto s = round_trips(arrivals, phase);
    const std::string what =
        std::string("1 MB answer median, ") +
        (std::string(phase) == "tts_1mb" ? "tts_local (worker pool)" : "tessra_icloud_load");
    line(what, median(s), "ms", "<= 10 ms", median(s) <= 10);
    line("  page clock mean", page_mean(phase), "ms");
  }
  // prefix and a size in megabytes make up the phase name; goal_mb is the one size at which the
  // median is judged.
  struct Family {
    const char *prefix;
    const char *what;
    int goal_mb;
  };
  const Family families[] = {
      {"save_", "library save (tessra_icloud_save)", 30},
      {"load_", "library load (tessra_icloud_load)", 30},
      {"play_wav_", "audio_play, valid WAV", 50},
      {"play_bad_", "audio_play, invalid base64", 50},
  };
  for (const auto &family : families) {
    std::printf("%s\n", family.what);
    for (int mb : options.sizes_mb) {
      const std::string phase = family.prefix + std::to_string(mb);
      const auto s = round_trips(arrivals, phase);
      // -1 if the phase has no round trips, which is why the verdict below also asks for m >= 0.
      const double m = median(s);
      const std::string size =
          "  " + std::to_string(mb) + " MB median (n=" + std::to_string(s.size()) + ")";
      if (mb == family.goal_mb)
        line(size, m, "ms", "<= 1000 ms", m >= 0 && m <= 1000);
      else
        line(size, m, "ms");
      // 300 ms at 30 MB and 100 ms at 10 MB both give 10 ms/MB; a figure that climbs with the size
      // means the cost grows faster than the data.
      line("    per MB (linear growth: flat)", m / mb, "ms/MB");
      line("    page clock mean", page_mean(phase), "ms");
      // Where the round trip goes: the command body (off the main thread) and the rest.
      const double body = body_ms.at(phase);
      line("    of which the body alone", body, "ms");
      // The difference of two medians from separate runs, so noise can even push a small value
      // below zero.
      line("    of which bridge and page (the rest)", m - body, "ms");
      const double stall = probe.worst(phase);
      line("    longest main-loop stall", stall, "ms", "<= 50 ms", stall >= 0 && stall <= 50);
    }
    // Linear growth keeps the cost per megabyte flat: the largest size against the smallest
    // one of at least 10 MB (below that, fixed costs per call weigh in).
    const auto first = std::find_if(options.sizes_mb.begin(), options.sizes_mb.end(),
                                    [](int mb) { return mb >= 10; });
    const int largest = *std::max_element(options.sizes_mb.begin(), options.sizes_mb.end());
    // The default sizes compare 50 MB with 10 MB. With a single size, or with 1 and 10, there is
    // no pair to compare and the line is left out.
    if (first != options.sizes_mb.end() && *first < largest) {
      auto per_mb = [&](int mb) {
        return median(round_trips(arrivals, family.prefix + std::to_string(mb))) / mb;
      };
      // For example, 600 ms at 50 MB is 12 ms/MB and 100 ms at 10 MB is 10 ms/MB, which prints
      // 1.2.
      line("  growth: ms/MB at " + std::to_string(largest) + " MB / at " + std::to_string(*first) +
               " MB (1 = linear)",
           per_mb(largest) / per_mb(*first), "x");
    }
  }
  // The warm-up phase is not in this list, so stalls while the page starts do not count towards
  // the goal.
  double worst_small = 0;
  for (const char *phase : {"app_info", "library_1mb", "tts_1mb"})
    worst_small = std::max(worst_small, probe.worst(phase));
  line("longest main-loop stall, small and 1 MB calls", worst_small, "ms", "<= 50 ms",
       worst_small <= 50);
  std::printf("valid WAV base64 lengths: %s\n", figures["wav_lengths"].dump().c_str());
  return 0;
}
