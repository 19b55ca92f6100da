// The demo page (desktop/demo) in the real window with the product's parts: the real audio host
// and system capture on the test sound server, the real speech sidecar on the small test model.
// Its self-test passes every command, and a take is drawn as a waveform that shows in the
// window's pixels. Then scripts/demo.sh: it serves the page, starts the program, and stops what
// it started when the window closes; without a display it says what is wrong.

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/application.h"
#include "page_server.h"
#include "platform/audio_host.h"
#include "platform/capture_service.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/process/process.h"
#include "speech_client/tts_local.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/services.h"
#include "test_support.h"
#include "window_driver.h"
#include "x11_keys.h"

namespace fernwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessra::test::loopback_port_free;
using tessra::test::Service;

const fs::path kSource = FERNWICK_SOURCE_DIR;

bool sound_server_answers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// The demo folder at /app, as scripts/demo.sh serves it.
class DemoSite {
public:
  DemoSite() {
    server_.Get(R"(/app/?([a-z.]*))", [](const httplib::Request &req, httplib::Response &res) {
      std::string name = req.matches[1];
      if (name.empty())
        name = "index.html";
      const fs::path file = kSource / "desktop/demo" / name;
      if (name.find("..") != std::string::npos || !fs::is_regular_file(file)) {
        res.status = 404;
        return;
      }
      const std::string ext = file.extension();
      res.set_content(read_file(file), ext == ".html"  ? "text/html; charset=utf-8"
                                       : ext == ".css" ? "text/css"
                                                       : "text/javascript");
    });
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = server_.bind_to_port("127.0.0.1", 3000);
    if (bound_)
      thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DemoSite() { stop_listening(server_, thread_); }
  bool bound() const { return bound_; }

private:
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
};

// How much of a region of a PNG is drawn in a colour other than the region's background (its
// top-left pixel): the columns whose drawn pixels span at least `min_span` of its height.
struct Ink {
  int columns = 0, drawn_columns = 0;
  std::string error;
};
Ink ink_in(const fs::path &png, int x0, int y0, int width, int height, double min_span) {
  Ink ink;
  cairo_surface_t *surface = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    ink.error = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return ink;
  }
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char *data = cairo_image_surface_get_data(surface);
  auto pixel = [&](int x, int y) {
    return *reinterpret_cast<const std::uint32_t *>(data + y * stride + x * 4) & 0xffffff;
  };
  auto differs = [](std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 40)
        return true;
    }
    return false;
  };
  if (x0 < 0 || y0 < 0 || width <= 0 || height <= 0 || x0 + width > w || y0 + height > h) {
    ink.error =
        "the region is not inside the " + std::to_string(w) + "x" + std::to_string(h) + " image";
    cairo_surface_destroy(surface);
    return ink;
  }
  const std::uint32_t background = pixel(x0, y0);
  for (int x = x0; x < x0 + width; ++x) {
    int top = -1, bottom = -1;
    for (int y = y0; y < y0 + height; ++y) {
      if (differs(pixel(x, y), background)) {
        if (top < 0)
          top = y;
        bottom = y;
      }
    }
    ++ink.columns;
    if (top >= 0 && bottom - top + 1 >= min_span * height)
      ++ink.drawn_columns;
  }
  cairo_surface_destroy(surface);
  return ink;
}

// The canvas of the waveform on the screen, in the snapshot's pixels.
constexpr const char *kCanvasRect = R"JS(
  const r = document.getElementById("waveform").getBoundingClientRect();
  const s = window.devicePixelRatio || 1;
  return { x: Math.round(r.left * s), y: Math.round(r.top * s),
           width: Math.round(r.width * s), height: Math.round(r.height * s) };
)JS";

// Records a tone played on the listen role and takes it, through the page's own actions. Streams
// open slowly on a busy machine, so the tone starts once the microphone delivers, and the take
// comes once 1.6 s more have been recorded.
constexpr const char *kRecordATone = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done) => {
    const end = Date.now() + 15000;
    while (!done() && Date.now() < end) await sleep(50);
  };
  await window.demo.micStart();
  await until(() => window.demo.pendingSeconds() > 0);
  const before = window.demo.pendingSeconds();
  await window.demo.playTone("listen");
  await until(() => window.demo.pendingSeconds() >= before + 1.6);
  const take = await window.demo.micTake();
  await window.demo.micStop();
  let peak = 0;
  for (const s of take.samples) peak = Math.max(peak, Math.abs(s));
  // Where the take is loud: in 400 stretches (about one per column on the screen), the share whose
  // half swing clearly reaches past a quarter of full scale, and the share clearly below it.
  const bins = 400, per = take.samples.length / bins;
  let loud = 0, quiet = 0;
  for (let b = 0; b < bins; b++) {
    let lo = 0, hi = 0;
    for (let i = Math.floor(b * per); i < Math.floor((b + 1) * per); i++) {
      lo = Math.min(lo, take.samples[i]);
      hi = Math.max(hi, take.samples[i]);
    }
    const swing = (hi - lo) / 2;
    if (swing >= 0.3) loud++;
    if (swing < 0.2) quiet++;
  }
  return { seconds: take.samples.length / 16000, peak, loud: loud / bins, quiet: quiet / bins,
           error: document.getElementById("mic-error").textContent };
)JS";

// Clicks every control as a person would and waits for what each shows; every error box of the
// page stays empty.
constexpr const char *kUseEveryControl = R"JS(
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done) => {
    const end = Date.now() + 15000;
    while (!done() && Date.now() < end) await sleep(50);
    return !!done();
  };
  const text = (id) => $(id).textContent;
  const out = {};
  $("app-info").textContent = "";
  $("app-info-refresh").click();
  out.app_info = await until(() => text("app-info").startsWith("Tessra 0.2.10"));
  $("devices-note").textContent = "";
  $("devices-refresh").click();
  out.devices = await until(() => / input and \d+ output devices/.test(text("devices-note")));
  $("tone-listen").click();
  out.tone_listen = await until(() => text("playing-listen").startsWith("test tone 440 Hz"));
  $("tone-speak").click();
  out.tone_speak = await until(() => text("playing-speak").startsWith("test tone 660 Hz"));
  out.guard_up = await until(() => text("status-guarded") === "up");
  out.guard_down = await until(() => text("status-guarded") === "down");
  $("take-play").click();
  out.take_play = await until(() => text("playing-listen").startsWith("the last take"));
  $("system-start").click();
  out.system_running = await until(() => text("system-state") === "running");
  const frames = Number(text("system-frames"));
  out.system_frames = await until(() => Number(text("system-frames")) > frames);
  $("system-stop").click();
  out.system_stopped = await until(() => text("system-state") === "stopped");
  $("tts-speak").click();
  out.speech = await until(() => /^audio arrived after \d+ ms/.test(text("tts-timing")));
  out.speech_plays = await until(() => text("playing-speak").startsWith("speech"));
  $("library-editor").value = "";
  $("library-load").click();
  out.library_loaded = await until(() => $("library-editor").value.length > 0);
  $("library-save").click();
  out.library_saved = await until(() => / bytes · saved /.test(text("library-status")));
  $("open-result").textContent = "";
  $("open-go").click();
  out.open_url = await until(() => text("open-result") === "handed to the system's opener");
  out.errors = [...document.querySelectorAll(".error")].filter((e) => !e.hidden)
    .map((e) => e.textContent).filter((t) => t);
  return out;
)JS";

TEST(Demo, SelfTestPassesEveryCommandAndATakeShowsAsAWaveform) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
  if (!display_opens())
    TESSRA_SERVICE_MISSING(Service::Display) << "cannot open display " << display;
  if (!sound_server_answers())
    TESSRA_SERVICE_MISSING(Service::SoundServer) << "pactl info failed";
  ASSERT_TRUE(eventually([] { return loopback_port_free(7788); }, 60s)) << "port 7788 is taken";

  // A bundle with the real sidecar, the small model where the program points it, and a library
  // file for the self-test to write back.
  TempDir home, root;
  ScopedEnv home_env("HOME", home.path().string());
  const fs::path resources = root.path() / "bundle", data = root.path() / "data";
  fs::create_directories(resources / "resources/tessra-tts-server");
  fs::create_symlink(TESSRA_TTS_SERVER_PATH,
                     resources / "resources/tessra-tts-server/tessra-tts-server");
  fs::create_directories(data / "sorrely-models");
  fs::copy(kSource / "testdata/sorrely-small", data / "sorrely-models",
           fs::copy_options::recursive);
  const std::string library = R"({"items":[{"title":"Vorlesung é"}]})";
  write_file(home.path() /
                 "Library/Mobile Documents/com~apple~CloudDocs/Tessra Library/library.json",
             library);

  DemoSite site;
  ASSERT_TRUE(site.bound()) << "port 3000 is taken";

  platform::GtkShell *gtk = nullptr;
  auto opener = std::make_shared<RecordingOpener>();
  // The product's parts (as fernwick-desktop assembles them), but the opener records.
  app::AssemblyOptions o;
  o.make_audio_host = platform::make_default_audio_host;
  o.make_capture_service = platform::make_default_capture_service;
  o.config = app::Configuration::build_time();
  o.tts = speech_client::tts_local;
  o.make_shell = [&] {
    auto shell = std::make_unique<platform::GtkShell>();
    gtk = shell.get();
    return shell;
  };
  o.opener = opener;
  o.config.frontend_url = "http://localhost:3000/app";
  o.resource_dir = resources;
  o.data_dir = data;
  auto assembled = app::Application::assemble(std::move(o));
  ASSERT_TRUE(assembled) << assembled.error();
  auto app = std::move(*assembled);
  WindowDriver window(*app, *gtk);

  Json self_test, take, controls, rect, events;
  std::string take_error;
  bool ready = false, sidecar_ready = false;
  Ink before, after;
  const fs::path out = FERNWICK_TEST_OUTPUT_DIR;
  const fs::path shot_before = out / "demo-before-take.png", shot = out / "demo-window.png";

  run_driven(
      *app,
      [&] {
        ready = eventually(
            [&] {
              auto r = window.script("return !!(window.demo && window.demo.ready);");
              return r && *r == true;
            },
            30s);
        if (!ready)
          return;
        // The program never waits for its sidecar; the test does, for the model to load.
        httplib::Client sidecar("127.0.0.1", 7788);
        sidecar.set_connection_timeout(1s);
        sidecar_ready = eventually(
            [&] {
              auto res = sidecar.Get("/v1/health");
              return res && res->status == 200;
            },
            60s);
        if (!sidecar_ready)
          return;

        if (auto r = window.script("return await window.demo.selfTest();", 90s))
          self_test = *r;
        if (auto r = window.script(kCanvasRect))
          rect = *r;
        if (window.snapshot(shot_before))
          before = ink_in(shot_before, rect.value("x", 0) + 2, rect.value("y", 0) + 2,
                          rect.value("width", 0) - 4, rect.value("height", 0) - 4, 0.25);
        if (auto r = window.script(kRecordATone, 30s)) {
          take = *r;
        } else {
          take_error = r.error();
        }
        if (auto r = window.script(kUseEveryControl, 120s))
          controls = *r;
        std::this_thread::sleep_for(600ms); // the page's status polls catch up with the stop
        if (window.snapshot(shot))
          after = ink_in(shot, rect.value("x", 0) + 2, rect.value("y", 0) + 2,
                         rect.value("width", 0) - 4, rect.value("height", 0) - 4, 0.25);
        if (auto r = window.script(
                R"JS(return [...document.querySelectorAll("#event-log li")].map((li) => li.textContent);)JS"))
          events = *r;
      },
      240s);

  ASSERT_TRUE(ready) << "the demo page did not get ready";
  ASSERT_TRUE(sidecar_ready) << "the speech sidecar did not answer on 127.0.0.1:7788";

  // Every one of the fifteen commands, each passed.
  ASSERT_TRUE(self_test.is_array()) << self_test;
  std::set<std::string> commands;
  for (const auto &row : self_test) {
    commands.insert(row["command"].get<std::string>());
    EXPECT_EQ(row["state"], "pass") << row["command"] << ": " << row["detail"];
  }
  EXPECT_EQ(commands,
            (std::set<std::string>{
                "app_info", "open_url", "audio_list_devices", "audio_start_capture",
                "audio_stop_capture", "audio_take_capture", "audio_play", "audio_status",
                "start_system_capture", "stop_system_capture", "take_system_frames", "tts_local",
                "tessra_icloud_save", "tessra_icloud_load", "tessra_icloud_stat"}));
  // Only the Open a link control reached the opener (the self-test's address never does).
  EXPECT_TRUE(opener->detached().empty());
  EXPECT_EQ(opener->waited(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(read_file(home.path() /
                      "Library/Mobile Documents/com~apple~CloudDocs/Tessra Library/library.json"),
            library)
      << "the page changed the library file";
  // The system capture's event reached the page's log.
  ASSERT_TRUE(events.is_array());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json &line) {
    return line.get<std::string>().find("tessra:system-started true") != std::string::npos;
  })) << events;

  // Every control did what it shows.
  ASSERT_TRUE(controls.is_object()) << "the controls were not used";
  for (const auto &[control, worked] : controls.items()) {
    if (control != "errors") {
      EXPECT_EQ(worked, true) << control;
    }
  }
  EXPECT_EQ(controls["errors"], Json::array());

  // The take holds the tone, and the window shows it drawn.
  ASSERT_FALSE(take.is_null()) << "the take did not finish: " << take_error;
  EXPECT_EQ(take["error"], "");
  EXPECT_GT(take["seconds"].get<double>(), 1.0);
  EXPECT_GT(take["peak"].get<double>(), 0.3) << "the tone did not reach the microphone path";
  ASSERT_EQ(before.error, "");
  ASSERT_EQ(after.error, "");
  ASSERT_GT(after.columns, 100) << rect;
  EXPECT_EQ(before.drawn_columns, 0) << "the canvas was drawn on before the take";
  // The columns drawn over at least a quarter of the canvas's height match where the take is loud
  // (a busy machine's playback may leave gaps in the tone, which the take and the drawing share).
  const double drawn = double(after.drawn_columns) / after.columns;
  const double loud = take["loud"].get<double>(), quiet = take["quiet"].get<double>();
  EXPECT_GT(loud, 0.1) << "hardly any tone in the take";
  EXPECT_GE(drawn, loud - 0.05) << "less waveform in the window than in the take (" << shot << ")";
  EXPECT_LE(drawn, 1 - quiet + 0.05)
      << "more waveform in the window than in the take (" << shot << ")";
  std::printf("screenshot of the demo: %s (waveform over %.0f%% of the columns; take loud in "
              "%.0f%%, quiet in %.0f%%)\n",
              shot.c_str(), drawn * 100, loud * 100, quiet * 100);
  if (const char *copy = std::getenv("FERNWICK_DEMO_SCREENSHOT"); copy && *copy)
    fs::copy_file(shot, copy, fs::copy_options::overwrite_existing);
}

// Runs scripts/demo.sh with its output in `log`, in a process group of its own (whose id is the
// returned pid; setsid keeps the pid when it need not fork) so that the test can end it with
// everything it started.
pid_t start_demo_script(const std::vector<std::string> &environment, const fs::path &log) {
  auto started =
      platform::spawn_process({.argv = {"/bin/sh", "-c", "exec setsid bash \"$0\" >\"$1\" 2>&1",
                                        (kSource / "scripts/demo.sh").string(), log.string()},
                               .environment = environment});
  return started ? *started : -1;
}

std::vector<std::string> environment_with(std::vector<std::string> changes,
                                          const std::set<std::string> &removed = {}) {
  std::set<std::string> names;
  for (const auto &entry : changes)
    names.insert(entry.substr(0, entry.find('=')));
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e, name = entry.substr(0, entry.find('='));
    if (!names.count(name) && !removed.count(name))
      changes.push_back(entry);
  }
  return changes;
}

std::optional<platform::ExitStatus> wait_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? platform::ExitStatus{true, WEXITSTATUS(status)}
                               : platform::ExitStatus{false, WTERMSIG(status)};
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(DemoScript, ServesThePageStartsTheProgramAndStopsBothWhenTheWindowCloses) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
  if (!display_opens())
    TESSRA_SERVICE_MISSING(Service::Display) << "cannot open display " << display;
  ASSERT_TRUE(eventually([] { return loopback_port_free(3000); }, 60s)) << "port 3000 is taken";
  ASSERT_TRUE(eventually([] { return loopback_port_free(7788); }, 60s)) << "port 7788 is taken";

  TempDir root;
  const fs::path log = root.path() / "demo.log", server_log = root.path() / "server.log";
  const pid_t script = start_demo_script(
      environment_with({"FERNWICK_DESKTOP=" FERNWICK_DESKTOP_EXE,
                        "HOME=" + (root.path() / "home").string(),
                        "XDG_DATA_HOME=" + (root.path() / "data").string(),
                        "FERNWICK_DEMO_DATA=" + (root.path() / "demo-data").string(),
                        "FERNWICK_DEMO_SERVER_LOG=" + server_log.string()}),
      log);
  ASSERT_GT(script, 0);
  // However the test ends, the script's group (the page server, the program) goes with it.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (kill(pid, 0) == 0) {
        kill(-pid, SIGTERM);
        if (!wait_end(pid, 10s))
          kill(-pid, SIGKILL);
      }
      kill(-pid, SIGKILL); // whatever of the group is left
    }
  } guard{script};

  // The script names the program's pid once it has started it.
  pid_t program = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::smatch m;
        const std::string text = read_file(log);
        if (std::regex_search(text, m, std::regex("fernwick-desktop runs as pid ([0-9]+)")))
          program = std::stoi(m[1]);
        return program > 0 || kill(script, 0) != 0;
      },
      120s))
      << read_file(log);
  ASSERT_GT(program, 0) << read_file(log);
  // The program loaded the demo page and its script from the script's page server.
  EXPECT_TRUE(eventually(
      [&] { return read_file(server_log).find("GET /app/demo.js") != std::string::npos; }, 30s))
      << read_file(server_log);
  EXPECT_NE(read_file(log).find("generated test model"), std::string::npos) << read_file(log);

  // Closing the window (Ctrl+Q, as a person would) ends the program, then the script.
  const auto problem = press_ctrl(program, 'q', 30s);
  ASSERT_EQ(problem, std::nullopt);
  const auto ended = wait_end(script, 30s);
  ASSERT_TRUE(ended) << "demo.sh still runs 30 s after the window closed: " << read_file(log);
  EXPECT_TRUE(ended->success()) << read_file(log);
  EXPECT_NE(kill(program, 0), 0) << "the program outlived the script";
  EXPECT_TRUE(loopback_port_free(3000)) << "the page server outlived the script";
  EXPECT_TRUE(eventually([] { return loopback_port_free(7788); }, 10s))
      << "the sidecar outlived the program";
}

TEST(DemoScript, SaysWhatIsWrongWithoutADisplay) {
  TempDir root;
  const fs::path log = root.path() / "demo.log";
  const pid_t script = start_demo_script(
      environment_with({"FERNWICK_DESKTOP=/bin/false"}, {"DISPLAY", "WAYLAND_DISPLAY"}), log);
  ASSERT_GT(script, 0);
  const auto ended = wait_end(script, 30s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->success());
  EXPECT_NE(read_file(log).find("no display: DISPLAY is not set"), std::string::npos)
      << read_file(log);
}

} // namespace
} // namespace fernwick::test
