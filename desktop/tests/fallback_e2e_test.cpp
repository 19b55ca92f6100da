// The real window when the web app cannot be reached: the built-in page appears for a refused
// port, an answer of 503 and a certificate that fails the checks; it tries again with back-off,
// at once on its "Try now" link and on Ctrl+R; it can call no command and gets no event; the app
// replaces it as soon as the port answers.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "page_server.h"
#include "platform/fake_audio/fake_audio_host.h"
#include "platform/fake_capture/fake_capture_service.h"
#include "platform/gtk/fallback_page.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/process/process.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/services.h"
#include "test_support.h"
#include "window_driver.h"
#include "x11_keys.h"

namespace fernwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::gtk::kFallbackPagePrefix;
using tessra::test::Service;
using Clock = std::chrono::steady_clock;

// An origin that answers every request with 503 and counts them.
class FailingOrigin {
public:
  FailingOrigin() {
    server_.Get(".*", [this](const httplib::Request &, httplib::Response &res) {
      ++requests_;
      res.status = 503;
      res.set_content("<h1>down for maintenance</h1>", "text/html");
    });
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = server_.bind_to_port("127.0.0.1", 3000);
    if (bound_)
      thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FailingOrigin() {
    for (int i = 0; i < 500 && thread_.joinable() && !server_.is_running(); ++i)
      std::this_thread::sleep_for(10ms);
    server_.stop();
    if (thread_.joinable())
      thread_.join();
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

private:
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
  std::atomic<int> requests_{0};
};

// A TLS server on a loopback port whose certificate is its own (signed by nobody the web view
// trusts), made with the openssl command line.
class UntrustedTlsServer {
public:
  explicit UntrustedTlsServer(const fs::path &dir) {
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    auto made = platform::spawn_process(
        {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                  "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert},
         .discard_output = true});
    if (!made || !platform::wait_process(*made) || !fs::exists(cert))
      return;
    port_ = tessra::test::free_loopback_port();
    auto server =
        platform::spawn_process({.argv = {"openssl", "s_server", "-quiet", "-www", "-accept",
                                          std::to_string(port_), "-cert", cert, "-key", key},
                                 .discard_output = true});
    if (!server)
      return;
    pid_ = *server;
    for (int i = 0; i < 200 && tessra::test::loopback_port_free(port_); ++i)
      std::this_thread::sleep_for(25ms);
  }
  ~UntrustedTlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)platform::wait_process(pid_);
    }
  }
  int port() const { return pid_ > 0 && !tessra::test::loopback_port_free(port_) ? port_ : 0; }

private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// What the page shows, read from its elements.
constexpr const char *kReadPage = R"JS(
  const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
  return { href: location.href, address: text("address"), reason: text("reason"),
           started: performance.timeOrigin,
           seconds: document.getElementById("status")?.dataset.retrySeconds ?? null,
           elements: document.querySelectorAll("*").length };
)JS";

// Tries every way in from the page: commands (small and large), the link opener, listening, and
// an event handler of its own that counts what arrives.
constexpr const char *kProbeRights = R"JS(
  const attempt = async (name, args) => {
    try { return { ok: true, value: await window.fernwick.invoke(name, args) }; }
    catch (error) { return { ok: false, error: String(error) }; }
  };
  window.seenEvents = [];
  window.addEventListener("fernwick:event", (e) => window.seenEvents.push(String(e.detail)));
  let listen;
  try {
    await window.fernwick.listen("tessra:system-started", (e) => window.seenEvents.push(e));
    listen = { ok: true };
  } catch (error) { listen = { ok: false, error: String(error) }; }
  const handlers = window.webkit && window.webkit.messageHandlers;
  return {
    origin: location.origin,
    api: typeof window.fernwick,
    channel_in_page_world: typeof (handlers && handlers.fernwick),
    app_info: await attempt("app_info"),
    save: await attempt("tessra_icloud_save", { json: "{}" }),
    large_save: await attempt("tessra_icloud_save", { json: "x".repeat(70000) }),
    open_url: await attempt("open_url", { url: "https://example.com/" }),
    opener: await attempt("plugin:opener|open_url", { url: "https://example.com/" }),
    listen,
  };
)JS";

constexpr const char *kAppPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<title>app</title></head><body><h1>The app</h1><script>
  (async () => {
    let info;
    try { info = await window.fernwick.invoke("app_info"); } catch (error) { info = String(error); }
    await fetch("/report/loaded", { method: "POST", body: JSON.stringify({ info }) });
  })();
</script></body></html>)HTML";

// Characters that mean something in HTML in the path, the query and the fragment (the address
// is what a page or a link could make the window load), on a port where nothing listens.
std::string hostile_address(int port) {
  return "http://localhost:" + std::to_string(port) +
         "/<x>?q=\"'><img src=x onerror=alert(1)>&b=<b>bold</b>#<iframe>";
}

bool is_fallback(const std::string &url) { return url.rfind(kFallbackPagePrefix, 0) == 0; }

TEST(FallbackPage, ShowsRetriesRecoversAndHasNoRights) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
  if (!display_opens())
    TESSRA_SERVICE_MISSING(Service::Display) << "cannot open display " << display;
  // Nothing may answer on the front-end port at first; the port's lock keeps other tests off it.
  ASSERT_TRUE(eventually([] { return tessra::test::loopback_port_free(3000); }, 90s))
      << "port 3000 stayed taken";

  TempDir home, data, resources, tls_dir;
  ScopedEnv home_env("HOME", home.path().string());
  write_script(resources.path() / "resources/tessra-tts-server/tessra-tts-server",
               "exec sleep 120\n");

  platform::GtkShell *gtk = nullptr;
  auto opener = std::make_shared<RecordingOpener>();
  app::AssemblyOptions o;
  o.make_shell = [&] {
    auto shell = std::make_unique<platform::GtkShell>();
    gtk = shell.get();
    return shell;
  };
  o.make_audio_host = [] { return std::make_shared<platform::fake::FakeAudioHost>(); };
  o.make_capture_service = [] { return std::make_shared<platform::FakeCaptureService>(); };
  o.opener = opener;
  o.config = app::Configuration::build_time();
  o.config.frontend_url = "http://localhost:3000/app";
  o.tts = [](auto &&...) -> Result<std::string> { return Unexpected("not in this test"); };
  o.resource_dir = resources.path();
  o.data_dir = data.path() / "app";
  std::mutex calls_mutex;
  std::vector<std::string> call_pages; // the address each call came from
  std::vector<std::string> probe_call_pages;
  auto observed_calls = [&] {
    std::lock_guard lock(calls_mutex);
    return call_pages.size();
  };
  o.observe_call = [&](const platform::PageCall &call) {
    std::lock_guard lock(calls_mutex);
    call_pages.push_back(call.page_url);
  };
  auto assembled = app::Application::assemble(std::move(o));
  if (!assembled && assembled.error().find("cannot open a display") != std::string::npos)
    TESSRA_SERVICE_MISSING(Service::Display) << assembled.error();
  ASSERT_TRUE(assembled) << assembled.error();
  auto app = std::move(*assembled);
  WindowDriver window(*app, *gtk);

  struct Shown {
    std::string url;
    Json page;
  };
  // Waits for a showing of the page other than `previous` and reads it.
  std::string missed_page; // why the last next_page gave nothing
  auto next_page = [&](const std::string &previous, std::chrono::milliseconds limit) {
    std::optional<Shown> shown;
    auto url = window.wait_url(
        [&](const std::string &u) { return is_fallback(u) && u != previous; }, limit);
    if (!url) {
      missed_page = "no new page; the window showed " + window.url();
      return shown;
    }
    // The address changes when the load starts; read the page once its content is there, which
    // on a loaded machine can take seconds.
    const auto read_until = Clock::now() + 10s;
    while (Clock::now() < read_until) {
      auto page = window.script(kReadPage);
      if (page && (*page)["href"] == *url && !(*page)["address"].is_null()) {
        shown = Shown{*url, *page};
        return shown;
      }
      missed_page = "the page " + *url +
                    " could not be read: " + (page ? page->dump() : std::string(page.error()));
      std::this_thread::sleep_for(20ms);
    }
    return shown;
  };

  std::vector<Shown> refused;
  Shown failing;
  Json probe, events_after, light, dark, hostile, tls;
  std::optional<Shown> after_ctrl_r, after_link;
  int requests_before_ctrl_r = -1, requests_after_ctrl_r = -1, requests_after_link = -1;
  std::optional<Json> app_report, app_report_again;
  Clock::duration recovery{};
  std::string tls_skipped;
  std::vector<std::string> seen_after_answer; // the window's addresses once the port answered
  std::string again_url;
  double answering_ms = 0;
  // What the window showed when a page was due and did not come, and why the probe gave nothing.
  std::string refused_missing, failing_missing, hostile_missing, probe_error;
  std::vector<double> late_pages; // when each page shown after that began to load (-1: unread)
  const fs::path out = FERNWICK_TEST_OUTPUT_DIR;

  run_driven(
      *app,
      [&] {
        // 1. A refused port: the page at once, then attempts after 1 and 2 s.
        std::string last;
        for (int i = 0; i < 3; ++i) {
          auto shown = next_page(last, 10s);
          if (!shown) {
            refused_missing = missed_page;
            return;
          }
          refused.push_back(*shown);
          last = shown->url;
        }

        // 2. The origin answers 503: the next attempt shows the page with that reason.
        {
          FailingOrigin failing_origin;
          if (!failing_origin.bound())
            return;
          auto shown = next_page(last, 10s);
          if (!shown) {
            failing_missing = missed_page;
            return;
          }
          failing = *shown;

          // 3. Ctrl+R and the "Try now" link try at once. First thing on the page, while its own
          // next attempt is still 8 s away.
          requests_before_ctrl_r = failing_origin.requests();
          if (auto problem = press_ctrl(getpid(), 'r', 10s)) {
            ADD_FAILURE() << *problem;
            return;
          }
          after_ctrl_r = next_page(failing.url, 3s);
          requests_after_ctrl_r = failing_origin.requests();
          if (!after_ctrl_r)
            return;
          (void)window.script(R"JS(document.getElementById("retry").click(); return true;)JS");
          after_link = next_page(after_ctrl_r->url, 3s);
          requests_after_link = failing_origin.requests();
          if (!after_link)
            return;

          // 4. No rights on the page (the one after the link: its next attempt is 30 s away):
          // commands refused, events not delivered.
          const std::size_t calls_before = observed_calls();
          if (auto p = window.script(kProbeRights))
            probe = *p;
          else
            probe_error = p.error() + " (on " + window.url() + ")";
          {
            std::lock_guard lock(calls_mutex);
            probe_call_pages.assign(call_pages.begin() + long(calls_before), call_pages.end());
          }
          app->emit("tessra:system-started", true);
          app->emit("tessra:e2e", {{"n", 1}});
          std::this_thread::sleep_for(500ms);
          if (auto e = window.script("return window.seenEvents;"))
            events_after = *e;

          // 5. Light and dark, as the system prefers.
          const auto look = R"JS(return { dark: matchMedia("(prefers-color-scheme: dark)").matches,
            background: getComputedStyle(document.body).backgroundColor };)JS";
          if (auto l = window.script(look))
            light = *l;
          (void)window.snapshot(out / "fallback-light.png");
          window.on_main<bool>([] {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                         nullptr);
            return true;
          });
          eventually(
              [&] {
                auto d = window.script(look);
                if (d)
                  dark = *d;
                return d && (*d)["dark"] == true;
              },
              3s);
          (void)window.snapshot(out / "fallback-dark.png");
          window.on_main<bool>([] {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
                         nullptr);
            return true;
          });
        }

        // 6. The app is back: the link loads it at once (the next attempt is 30 s away), and the
        // app has its rights in the same window again.
        {
          PageServer app_server("127.0.0.1", 3000, "/app", kAppPage);
          if (!app_server.bound())
            return;
          (void)window.script(R"JS(document.getElementById("retry").click(); return true;)JS");
          app_report = app_server.wait_for("loaded", 5s);
          if (!app_report)
            return;
        }

        // 7. Another outage: the port answers again a moment after the page appeared, and the app
        // replaces the page by itself.
        window.on_main<bool>([&] {
          gtk->load_url("main", "http://localhost:3000/app");
          return true;
        });
        // The address alone, not the content: the port should answer well before the page's
        // attempt 1 s later.
        auto again = window.wait_url(is_fallback, 10s);
        if (!again)
          return;
        again_url = *again;
        {
          PageServer app_server("127.0.0.1", 3000, "/app", kAppPage);
          if (!app_server.bound())
            return;
          const auto answering = Clock::now();
          answering_ms = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
          // What the window shows meanwhile: the next attempt should find the app. A page that
          // shows up now may still come from an attempt made before the port answered: when it
          // began to load tells.
          while (!(app_report_again = app_server.wait_for("loaded", 0s)) &&
                 Clock::now() - answering < 20s) {
            const std::string now = window.url();
            if (seen_after_answer.empty() || seen_after_answer.back() != now) {
              seen_after_answer.push_back(now);
              if (is_fallback(now) && now != again_url) {
                auto page = window.script(
                    "return { href: location.href, started: performance.timeOrigin };");
                const bool read = page && (*page)["href"] == now;
                late_pages.push_back(read ? (*page)["started"].get<double>() : -1);
              }
            }
            std::this_thread::sleep_for(50ms);
          }
          recovery = Clock::now() - answering;
          if (!app_report_again)
            return;
        }

        // 8. An address full of characters that mean something in HTML, on a refused port.
        const std::string hostile_url = hostile_address(tessra::test::free_loopback_port());
        window.on_main<bool>([&] {
          gtk->load_url("main", hostile_url);
          return true;
        });
        if (auto shown = next_page("", 10s)) {
          auto h = window.script(std::string("const raw = ") + Json(hostile_url).dump() +
                                 R"JS(;
          return { shown: document.getElementById("address").textContent,
                   expected: new URL(raw).href,
                   injected: document.querySelectorAll("x, b, img, iframe").length,
                   scripts: document.scripts.length };)JS");
          if (h)
            hostile = *h;
          hostile["elements"] = shown->page["elements"];
        } else {
          hostile_missing = missed_page;
        }

        // 9. A certificate that nobody vouches for.
        UntrustedTlsServer tls_server(tls_dir.path());
        if (tls_server.port() == 0) {
          tls_skipped = "could not run openssl s_server";
          return;
        }
        window.on_main<bool>([&] {
          gtk->load_url("main", "https://localhost:" + std::to_string(tls_server.port()) + "/");
          return true;
        });
        if (auto shown = next_page(window.url(), 15s))
          tls = shown->page;
      },
      180s);

  // 1. The page for a refused port, again after 1 s, then after 2 s more.
  ASSERT_EQ(refused.size(), 3u) << "the page did not appear three times for a refused port: "
                                << refused_missing;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refused[i].page["address"], "http://localhost:3000/app");
    EXPECT_NE(refused[i].page["reason"].get<std::string>().find("Connection refused"),
              std::string::npos)
        << refused[i].page["reason"];
    EXPECT_EQ(refused[i].page["seconds"], std::to_string(1 << i));
  }
  // By the pages' own clocks (when each began to load), which the test's polling does not blur.
  // The first page is the first the window shows at all; under load its load began up to a few
  // hundred milliseconds after its attempt failed (661 ms for the first gap was seen at load 3),
  // which shortens the first gap by as much. An attempt made at once would leave almost none.
  const auto gap = [&](std::size_t i) {
    return refused[i].page["started"].get<double>() - refused[i - 1].page["started"].get<double>();
  };
  EXPECT_GE(gap(1), 500) << "tried again before its time";
  EXPECT_GE(gap(2), 1500) << "tried again before its time";

  // 2. A 503 answer counts as a failure.
  ASSERT_FALSE(failing.url.empty()) << "no page for a 503 answer: " << failing_missing;
  EXPECT_EQ(failing.page["reason"], "The server answered 503 Service Unavailable.");
  EXPECT_EQ(failing.page["seconds"], "8");

  // 3. No rights.
  ASSERT_FALSE(probe.is_null()) << "the probe did not run on the page: " << probe_error;
  EXPECT_EQ(probe["api"], "object"); // the page API is there, and every call through it is refused
  EXPECT_EQ(probe["channel_in_page_world"], "undefined");
  EXPECT_NE(probe["origin"], "http://localhost:3000");
  for (const auto &[name, command] :
       std::vector<std::pair<std::string, std::string>>{{"app_info", "app_info"},
                                                        {"save", "tessra_icloud_save"},
                                                        {"large_save", "tessra_icloud_save"},
                                                        {"open_url", "open_url"},
                                                        {"opener", "plugin:opener|open_url"},
                                                        {"listen", "plugin:event|listen"}}) {
    EXPECT_EQ(probe[name]["ok"], false) << name;
    EXPECT_EQ(probe[name]["error"], "Command " + command + " not allowed by ACL") << name;
  }
  EXPECT_EQ(events_after, Json::array()) << "an event reached the page";
  EXPECT_TRUE(opener->detached().empty() && opener->waited().empty());
  EXPECT_FALSE(fs::exists(home.path() / "Library")) << "the page saved the library file";
  // Every call from the page reached the shell, none with the app's address.
  EXPECT_GE(probe_call_pages.size(), 6u);
  for (const auto &page : probe_call_pages)
    EXPECT_EQ(page.rfind("http://localhost:3000", 0), std::string::npos) << page;

  // 4. Light and dark.
  EXPECT_EQ(light["dark"], false);
  EXPECT_EQ(dark["dark"], true);
  EXPECT_NE(light["background"], dark["background"]);

  // 5. Ctrl+R and the link: one attempt each, at once.
  ASSERT_TRUE(after_ctrl_r) << "Ctrl+R brought no new attempt";
  EXPECT_EQ(requests_after_ctrl_r, requests_before_ctrl_r + 1);
  EXPECT_EQ(after_ctrl_r->page["seconds"], "16");
  ASSERT_TRUE(after_link) << "the Try now link brought no new attempt";
  EXPECT_EQ(requests_after_link, requests_after_ctrl_r + 1);
  EXPECT_EQ(after_link->page["seconds"], "30");

  // 6. The link loads the app once it answers, and the app has its rights again.
  ASSERT_TRUE(app_report) << "the app did not load from the link";
  EXPECT_EQ((*app_report)["info"]["name"], "Tessra");

  // 7. Recovery by itself within a few seconds (the page had just appeared: its next attempt
  // was 1 s away).
  const auto seen = ::testing::PrintToString(seen_after_answer);
  ASSERT_TRUE(app_report_again) << "the app did not replace the page by itself; shown: " << seen;
  // A page from an attempt made just before the port answered can begin to load a moment after
  // it; one that began later than half a second after comes from a failed attempt on an
  // answering port.
  for (const double started : late_pages)
    EXPECT_TRUE(started >= 0 && started < answering_ms + 500)
        << "the page came again after the port answered (" << started - answering_ms
        << " ms after): " << seen;
  EXPECT_EQ((*app_report_again)["info"]["name"], "Tessra");
  EXPECT_LT(recovery, 10s) << seen;

  // 8. The hostile address shows as text, exactly as the web view read it.
  ASSERT_FALSE(hostile.is_null()) << "no page for the hostile address: " << hostile_missing;
  EXPECT_EQ(hostile["shown"], hostile["expected"]);
  EXPECT_EQ(hostile["injected"], 0);
  EXPECT_EQ(hostile["scripts"], 1);
  EXPECT_EQ(hostile["elements"], refused[0].page["elements"]);

  // 9. The certificate.
  if (!tls_skipped.empty())
    FAIL() << tls_skipped;
  ASSERT_FALSE(tls.is_null()) << "no page for an untrusted certificate";
  EXPECT_EQ(tls["reason"],
            "The site's certificate cannot be trusted: it is not signed by a known authority.");
}

} // namespace
} // namespace fernwick::test
