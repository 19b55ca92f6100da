// Round trips through the real bridge: a page in the GTK window times app_info 1000 times and
// commands that answer 1 MB of base64 text (the library file on the main thread, and tts_local
// through the worker pool with a stand-in body). Needs a display; prints the figures.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/application.h"
#include "page_server.h"
#include "platform/fake_audio/fake_audio_host.h"
#include "platform/fake_capture/fake_capture_service.h"
#include "platform/gtk/gtk_shell.h"
#include "tessra/base64.h"
#include "test_support.h"

namespace {

using namespace fernwick;
using namespace std::chrono_literals;

constexpr const char *kPage = R"HTML(<!doctype html><html><body><pre id="out">running</pre><script>
  const report = (stage, data) => fetch("/report/" + stage, { method: "POST", body: JSON.stringify(data) });
  // Each phase makes n + 1 back-to-back calls: the program times the gap between one call's
  // arrival and the next, which is one whole round trip as the page sees it. The page's own
  // clock (performance.now() is coarse in WebKitGTK) gives the mean as a cross-check.
  async function phase(name, n, command, args, check) {
    const t0 = performance.now();
    for (let i = 0; i <= n; ++i) {
      const value = await window.fernwick.invoke(command, { ...args, phase: name });
      if (check && !check(value)) throw command + " answered something else";
    }
    return (performance.now() - t0) / (n + 1);
  }
  (async () => {
    try {
      await phase("warmup", 50, "app_info");
      const big = (v) => typeof v === "string" && v.length === 1048576;
      const page_mean_ms = {
        app_info: await phase("app_info", 1000, "app_info", {}, (v) => v.name === "Tessra"),
        library_1mb: await phase("library_1mb", 50, "tessra_icloud_load", {}, big),
        tts_1mb: await phase("tts_1mb", 50, "tts_local", { text: "x", voice: "M1", lang: "en", speed: 1 }, big),
      };
      document.getElementById("out").textContent = JSON.stringify(page_mean_ms, null, 2);
      await report("figures", { page_mean_ms });
    } catch (error) {
      await report("figures", { error: String(error) });
    }
  })();
</script></body></html>)HTML";

struct Arrival {
  std::string phase;
  std::chrono::steady_clock::time_point at;
};

// Round trips of one phase from the arrival times of its consecutive calls.
std::vector<double> round_trips(const std::vector<Arrival> &arrivals, const std::string &phase) {
  std::vector<double> out;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i - 1].phase == phase && arrivals[i].phase == phase) {
      out.push_back(
          std::chrono::duration<double, std::milli>(arrivals[i].at - arrivals[i - 1].at).count());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void print(const char *what, const std::vector<double> &s, double page_mean) {
  if (s.empty()) {
    std::printf("%-40s no samples\n", what);
    return;
  }
  auto at = [&](double q) {
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * s.size()))];
  };
  std::printf(
      "%-40s n=%-5zu median %7.3f ms  p99 %7.3f ms  min %7.3f  max %7.3f  (page clock mean %.3f)\n",
      what, s.size(), at(0.5), at(0.99), s.front(), s.back(), page_mean);
}

} // namespace

int main() {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "bridge_bench needs a display (DISPLAY)\n");
    return 2;
  }
  test::TempDir home, data, resources;
  test::ScopedEnv home_env("HOME", home.path().string());
  // 1 MB of base64 text in the library file and from the tts stand-in.
  const std::string megabyte = tessra::base64_encode(std::string(786432, 'x'));
  test::write_file(home.path() /
                       "Library/Mobile Documents/com~apple~CloudDocs/Tessra Library/library.json",
                   megabyte);

  test::PageServer server("127.0.0.1", 3000, "/app", kPage);
  if (!server.bound()) {
    std::fprintf(stderr, "port 3000 is taken\n");
    return 2;
  }

  app::AssemblyOptions o;
  o.make_shell = platform::make_gtk_shell;
  o.make_audio_host = [] { return std::make_shared<platform::fake::FakeAudioHost>(); };
  o.make_capture_service = [] { return std::make_shared<platform::FakeCaptureService>(); };
  o.opener = std::make_shared<test::RecordingOpener>();
  o.config = app::Configuration::build_time();
  o.config.frontend_url = "http://localhost:3000/app";
  o.tts = [megabyte](auto &&...) { return Result<std::string>(megabyte); };
  o.resource_dir = resources.path();
  o.data_dir = data.path() / "app";
  std::vector<Arrival> arrivals; // main thread only until the loop has ended
  arrivals.reserve(1500);
  o.observe_call = [&arrivals](const platform::PageCall &call) {
    if (call.args.is_object() && call.args.contains("phase") && call.args["phase"].is_string()) {
      arrivals.push_back({call.args["phase"].get<std::string>(), std::chrono::steady_clock::now()});
    }
  };
  auto assembled = app::Application::assemble(std::move(o));
  if (!assembled) {
    std::fprintf(stderr, "%s\n", assembled.error().c_str());
    return 2;
  }
  auto app = std::move(*assembled);

  Json figures;
  std::thread driver([&] {
    if (auto f = server.wait_for("figures", 300s))
      figures = *f;
    app->shell().close_window("main");
  });
  app->run();
  driver.join();
  app.reset();

  if (figures.is_null() || figures.contains("error")) {
    std::fprintf(stderr, "no figures: %s\n", figures.dump().c_str());
    return 1;
  }
  const auto &mean = figures["page_mean_ms"];
  print("app_info round trip", round_trips(arrivals, "app_info"), mean["app_info"].get<double>());
  print("1 MB base64: tessra_icloud_load (main)", round_trips(arrivals, "library_1mb"),
        mean["library_1mb"].get<double>());
  print("1 MB base64: tts_local (worker pool)", round_trips(arrivals, "tts_1mb"),
        mean["tts_1mb"].get<double>());
  return 0;
}
