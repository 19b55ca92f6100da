// The real window when the web app cannot be reached: the built-in page appears for a refused
// port, an answer of 503, a certificate that fails the checks and a server that never answers; it
// tries again with back-off, at once on its "Try now" link and on Ctrl+R; it can call no command
// and gets no event; the app replaces it as soon as the port answers.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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
  ~FailingOrigin() { stop_listening(server_, thread_); }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

private:
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
  std::atomic<int> requests_{0};
};

// A TLS server on a loopback port whose certificate is its own (signed by nobody the web view
// trusts), made with the openssl command line. It serves in a thread of its own: a server that
// takes one connection at a time could still be busy with another when the window connects.
class UntrustedTlsServer {
public:
  explicit UntrustedTlsServer(const fs::path &dir) {
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    auto made = platform::spawn_process(
        {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                  "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert},
         .discard_output = true});
    if (!made || !platform::wait_process(*made) || !fs::exists(cert)) {
      problem_ = "openssl could not make a certificate";
      return;
    }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) {
      problem_ = "the TLS server did not take the certificate";
      return;
    }
    server_->Get(".*", [this](const httplib::Request &, httplib::Response &res) {
      ++requests_;
      res.set_content("<h1>trusted after all</h1>", "text/html");
    });
    // Bound and listening on return, so the window's connection waits in the queue at worst.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      port_ = 0;
      problem_ = "the TLS server could not bind a port";
      return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
#else
    problem_ = "cpp-httplib was built without TLS";
#endif
  }
  ~UntrustedTlsServer() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (thread_.joinable())
      stop_listening(*server_, thread_);
#endif
  }
  int port() const { return port_; }
  const std::string &problem() const { return problem_; }
  // Requests that got through: a window that trusted the certificate would have made one.
  int requests() const { return requests_; }

private:
  int port_ = 0;
  std::string problem_;
  std::atomic<int> requests_{0};
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
#endif
};

// A loopback port that takes connections (the system queues them) and never answers.
class SilentServer {
public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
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

constexpr const char *kAppAddress = "http://localhost:3000/app";
// How long the window waits for an answer here (the program's own limit is much longer).
constexpr auto kAnswerLimit = std::chrono::seconds(5);
constexpr const char *kReason503 = "The server answered 503 Service Unavailable.";

// The waits between attempts, in seconds, as the page shows them; the last one repeats.
constexpr std::array<int, 6> kBackOff = {1, 2, 4, 8, 16, 30};

// Which attempt a page stands for, by the wait it shows (the last for 30 s); -1 for none.
int attempt_of(const Json &page) {
  for (std::size_t k = 0; k < kBackOff.size(); ++k) {
    if (page["seconds"] == std::to_string(kBackOff[k]))
      return int(k);
  }
  return -1;
}

// The wait shown by the page of attempt `k`.
int wait_of(int k) { return kBackOff[std::size_t(std::clamp(k, 0, int(kBackOff.size()) - 1))]; }

// The milliseconds from the page of attempt `from` to that of attempt `to`, by the back-off.
double back_off_ms(int from, int to) {
  double ms = 0;
  for (int k = from; k < to; ++k)
    ms += 1000.0 * wait_of(k);
  return ms;
}

// Page tests: the address shown begins with `prefix`; the reason shown is `reason`.
std::function<bool(const Json &)> shows_address(const std::string &prefix) {
  return [prefix](const Json &page) {
    return page["address"].get<std::string>().rfind(prefix, 0) == 0;
  };
}
std::function<bool(const Json &)> shows_reason(const std::string &reason) {
  return [reason](const Json &page) { return page["reason"] == reason; };
}

bool is_fallback(const std::string &url) { return url.rfind(kFallbackPagePrefix, 0) == 0; }

// Milliseconds since the epoch: the clock of a page's performance.timeOrigin.
double epoch_ms() {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
}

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
    shell->set_answer_limit(kAnswerLimit);
    gtk = shell.get();
    return shell;
  };
  o.make_audio_host = [] { return std::make_shared<platform::fake::FakeAudioHost>(); };
  o.make_capture_service = [] { return std::make_shared<platform::FakeCaptureService>(); };
  o.opener = opener;
  o.config = app::Configuration::build_time();
  o.config.frontend_url = kAppAddress;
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
  // Waits for a showing of the page other than `previous` that is `wanted`, and reads it.
  std::string missed_page; // why the last next_page gave nothing
  auto next_page = [&](const std::string &previous, std::chrono::milliseconds limit,
                       const std::function<bool(const Json &)> &wanted) {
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
      // A script sent while one page replaces another can go unanswered: each read has a short
      // limit of its own, and the next read goes to the page then shown.
      auto page = window.script(kReadPage, 3s);
      // The page read may be a later one than `url` if the window went on trying meanwhile, or
      // the one before while the next is loading, which `wanted` tells apart.
      if (page && (*page)["href"].is_string() && (*page)["address"].is_string()) {
        const std::string href = (*page)["href"];
        if (is_fallback(href) && href != previous && wanted(*page)) {
          shown = Shown{href, *page};
          return shown;
        }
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
  std::string refused_missing, failing_missing, hostile_missing, tls_missing, probe_error;
  int tls_requests = 0; // requests the TLS server answered
  Json silent_page;
  std::string silent_missing;
  double silent_asked_ms = 0;
  std::string stopped; // where and why the steps ended early, if they did
  double ctrl_r_pressed_ms = 0, link_clicked_ms = 0; // when, by the same clock as the pages
  std::vector<double> late_pages; // when each page shown after that began to load (-1: unread)
  const fs::path out = FERNWICK_TEST_OUTPUT_DIR;

  run_driven(
      *app,
      [&] {
        // 1. A refused port: the page at once, then attempts after 1 and 2 s.
        std::string last;
        for (int i = 0; i < 3; ++i) {
          auto shown = next_page(last, 10s, shows_address(kAppAddress));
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
          if (!failing_origin.bound()) {
            stopped = "port 3000 could not be bound for the 503 answers";
            return;
          }
          auto shown = next_page(last, 20s, shows_reason(kReason503));
          if (!shown) {
            failing_missing = missed_page;
            return;
          }
          failing = *shown;

          // 3. Ctrl+R and the "Try now" link try at once. First thing on the page, while its own
          // next attempt is still 8 s away.
          // Whether a new page came from these or from the page's own timer is told by when it
          // began to load (the assertions below), so the waits may be long.
          requests_before_ctrl_r = failing_origin.requests();
          ctrl_r_pressed_ms = epoch_ms();
          if (auto problem = press_ctrl(getpid(), 'r', 10s)) {
            stopped = "Ctrl+R could not be pressed: " + *problem;
            return;
          }
          after_ctrl_r = next_page(failing.url, 10s, shows_reason(kReason503));
          requests_after_ctrl_r = failing_origin.requests();
          if (!after_ctrl_r) {
            stopped = "no page after Ctrl+R: " + missed_page;
            return;
          }
          link_clicked_ms = epoch_ms();
          // The answer to a script that starts a navigation can be lost with the page: it is not
          // waited for long, and what matters is the page that follows.
          (void)window.script(R"JS(document.getElementById("retry").click(); return true;)JS", 3s);
          after_link = next_page(after_ctrl_r->url, 10s, shows_reason(kReason503));
          requests_after_link = failing_origin.requests();
          if (!after_link) {
            stopped = "no page after the Try now link: " + missed_page;
            return;
          }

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
          if (!app_server.bound()) {
            stopped = "port 3000 could not be bound for the app";
            return;
          }
          (void)window.script(R"JS(document.getElementById("retry").click(); return true;)JS", 3s);
          app_report = app_server.wait_for("loaded", 15s);
          if (!app_report) {
            stopped = "the app did not load from the link; the window showed " + window.url();
            return;
          }
        }

        // 7. Another outage: the port answers again a moment after the page appeared, and the app
        // replaces the page by itself.
        window.on_main<bool>([&] {
          gtk->load_url("main", kAppAddress);
          return true;
        });
        // The address alone, not the content: the port should answer well before the page's
        // attempt 1 s later.
        auto again = window.wait_url(is_fallback, 10s);
        if (!again) {
          stopped = "no page for the second outage; the window showed " + window.url();
          return;
        }
        again_url = *again;
        {
          PageServer app_server("127.0.0.1", 3000, "/app", kAppPage);
          if (!app_server.bound()) {
            stopped = "port 3000 could not be bound for the app's return";
            return;
          }
          const auto answering = Clock::now();
          answering_ms = epoch_ms();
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
        const int hostile_port = tessra::test::free_loopback_port();
        const std::string hostile_url = hostile_address(hostile_port);
        window.on_main<bool>([&] {
          gtk->load_url("main", hostile_url);
          return true;
        });
        if (auto shown = next_page(
                "", 10s, shows_address("http://localhost:" + std::to_string(hostile_port) + "/"))) {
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
          tls_skipped = tls_server.problem();
          return;
        }
        const std::string tls_url = "https://localhost:" + std::to_string(tls_server.port()) + "/";
        // On a heavily loaded machine the web view has been seen to leave a navigation to this
        // server hanging, neither failing nor loading, for over a minute (1 run in 14 at load 4,
        // with the openssl server and with this one). What is tested here is the page a failed
        // check brings, so a navigation that brings nothing is made once more.
        std::string previous = window.url();
        for (int attempt = 0; attempt < 2 && tls.is_null(); ++attempt) {
          window.on_main<bool>([&] {
            gtk->load_url("main", tls_url);
            return true;
          });
          if (auto shown = next_page(previous, 15s, [&](const Json &page) {
                return shows_address(tls_url)(page) &&
                       page["reason"].get<std::string>().rfind("The site's certificate", 0) == 0;
              }))
            tls = shown->page;
          else
            tls_missing += (tls_missing.empty() ? "" : "; then ") + missed_page;
        }
        tls_requests = tls_server.requests();

        // 10. A server that takes the connection and never answers.
        SilentServer silent;
        if (silent.port() == 0) {
          stopped = "no port for the silent server";
          return;
        }
        const std::string silent_url = "http://localhost:" + std::to_string(silent.port()) + "/";
        silent_asked_ms = epoch_ms();
        window.on_main<bool>([&] {
          gtk->load_url("main", silent_url);
          return true;
        });
        if (auto shown = next_page(window.url(), kAnswerLimit + 15s, shows_address(silent_url)))
          silent_page = shown->page;
        else
          silent_missing = missed_page;
      },
      180s);
  // The assertions below say what was missing; this says where the steps ended.
  if (!stopped.empty())
    ADD_FAILURE() << "the steps ended early: " << stopped;

  // 1. The page for a refused port, then again and again with a back-off that doubles. Under
  // load the test may read a page only once the window has gone on to the next attempt: which
  // attempt each page read stands for is told by the wait it shows.
  ASSERT_EQ(refused.size(), 3u) << "the page did not appear three times for a refused port: "
                                << refused_missing;
  std::vector<int> attempts;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refused[i].page["address"], kAppAddress);
    EXPECT_NE(refused[i].page["reason"].get<std::string>().find("Connection refused"),
              std::string::npos)
        << refused[i].page["reason"];
    attempts.push_back(attempt_of(refused[i].page));
    ASSERT_GE(attempts.back(), 0) << "an unknown wait: " << refused[i].page["seconds"];
    if (i > 0) {
      ASSERT_GT(attempts[i], attempts[i - 1]) << "the wait did not grow";
    }
  }
  // By the pages' own clocks (when each began to load), which the test's polling does not blur.
  // A page may begin to load up to a few hundred milliseconds after its attempt failed (661 ms
  // for the first gap was seen at load 3), which shortens the gap before it by as much; an
  // attempt made at once would leave almost none.
  for (std::size_t i = 1; i < refused.size(); ++i) {
    const double gap =
        refused[i].page["started"].get<double>() - refused[i - 1].page["started"].get<double>();
    EXPECT_GE(gap, back_off_ms(attempts[i - 1], attempts[i]) - 500)
        << "tried again before its time, from attempt " << attempts[i - 1] << " to " << attempts[i];
  }

  // 2. A 503 answer counts as a failure.
  ASSERT_FALSE(failing.url.empty()) << "no page for a 503 answer: " << failing_missing;
  const int failing_attempt = attempt_of(failing.page);
  EXPECT_GT(failing_attempt, attempts.back()) << failing.page["seconds"];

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

  // 5. Ctrl+R and the link: one attempt each, at once. The page's own next attempt was its wait
  // after it appeared: a page that began to load sooner came from the key or the link.
  const auto started = [](const Shown &s) { return s.page["started"].get<double>(); };
  ASSERT_TRUE(after_ctrl_r) << "Ctrl+R brought no new attempt";
  EXPECT_EQ(requests_after_ctrl_r, requests_before_ctrl_r + 1);
  EXPECT_EQ(after_ctrl_r->page["seconds"], std::to_string(wait_of(failing_attempt + 1)));
  EXPECT_LT(started(*after_ctrl_r) - started(failing),
            back_off_ms(failing_attempt, failing_attempt + 1) - 500)
      << "the attempt came from the page's timer, not Ctrl+R (pressed "
      << ctrl_r_pressed_ms - started(failing) << " ms after the page began to load)";
  ASSERT_TRUE(after_link) << "the Try now link brought no new attempt";
  EXPECT_EQ(requests_after_link, requests_after_ctrl_r + 1);
  EXPECT_EQ(after_link->page["seconds"], std::to_string(wait_of(failing_attempt + 2)));
  EXPECT_LT(started(*after_link) - started(*after_ctrl_r),
            back_off_ms(failing_attempt + 1, failing_attempt + 2) - 500)
      << "the attempt came from the page's timer, not the link (clicked "
      << link_clicked_ms - started(*after_ctrl_r) << " ms after the page began to load)";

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
  ASSERT_FALSE(tls.is_null()) << "no page for an untrusted certificate: " << tls_missing;
  EXPECT_EQ(tls_requests, 0) << "a request got through an untrusted certificate";
  EXPECT_EQ(tls["reason"],
            "The site's certificate cannot be trusted: it is not signed by a known authority.")
      << tls.dump();

  // 10. A server that never answers: the page after the answer limit, not before.
  ASSERT_FALSE(silent_page.is_null())
      << "no page for a server that never answers: " << silent_missing;
  EXPECT_EQ(silent_page["reason"], "The server did not answer in time.");
  EXPECT_GE(silent_page["started"].get<double>() - silent_asked_ms,
            double(std::chrono::milliseconds(kAnswerLimit).count()))
      << "the page came before the answer limit";
}

} // namespace
} // namespace fernwick::test
