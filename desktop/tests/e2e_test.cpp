// The real window under a display: a page on the front-end origin calls commands through the
// bridge, receives events, has its link clicks opened, and a page of another origin is refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>

#include "app/application.h"
#include "e2e_pages.h"
#include "page_server.h"
#include "platform/fake_audio/fake_audio_host.h"
#include "platform/fake_capture/fake_capture_service.h"
#include "platform/gtk/gtk_shell.h"
#include "tessra/testing/services.h"
#include "test_support.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;
using tessra::test::Service;

// Runs `task` on the main thread and waits for its result.
template <class T> std::optional<T> on_main(platform::Shell &shell, std::function<T()> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!shell.post([promise, task] { promise->set_value(task()); }))
    return std::nullopt;
  if (future.wait_for(10s) != std::future_status::ready)
    return std::nullopt;
  return future.get();
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Run with the shell's web process extension, which moves large calls and answers through
// shared memory, and without it, when they take the bridge scheme: the page sees the same.
class EndToEndRoutes : public testing::TestWithParam<bool> {};

TEST_P(EndToEndRoutes, ThePageUsesTheBridgeAndOtherOriginsAreRefused) {
  const bool extension = GetParam();
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";

  TempDir home, data, resources;
  ScopedEnv home_env("HOME", home.path().string());
  write_script(resources.path() / "resources/tessra-tts-server/tessra-tts-server",
               "echo $$ > \"$SORRELY_CACHE_DIR/sidecar.pid\"\nexec sleep 60\n");

  PageServer app_server("127.0.0.1", 3000, "/app", kAppPage.c_str());
  ASSERT_TRUE(app_server.bound()) << "port 3000 stayed taken for 90 s";
  PageServer other_server("127.0.0.1", 3001, "/elsewhere", kOtherOriginPage.c_str(),
                          {{"/frame", kForeignFramePage.c_str()}});
  ASSERT_TRUE(other_server.bound()) << "port 3001 stayed taken for 90 s";

  auto opener = std::make_shared<RecordingOpener>();
  platform::GtkShell *gtk = nullptr;
  app::AssemblyOptions o;
  o.make_shell = [&] {
    auto shell = std::make_unique<platform::GtkShell>(
        4, // arguments up to 4 MiB
        extension ? std::optional<std::filesystem::path>(FERNWICK_WEB_EXTENSIONS_DIR)
                  : std::nullopt);
    gtk = shell.get();
    return shell;
  };
  o.make_audio_host = [] { return std::make_shared<platform::fake::FakeAudioHost>(); };
  o.make_capture_service = [] { return std::make_shared<platform::FakeCaptureService>(); };
  o.opener = opener;
  o.config = app::Configuration::build_time();
  o.config.frontend_url = "http://localhost:3000/app"; // the development address in any build
  o.tts = [](auto &&...) -> Result<std::string> {
    return Unexpected("sorrely request: not in this test");
  };
  o.resource_dir = resources.path();
  o.data_dir = data.path() / "app";
  std::vector<std::pair<std::string, std::string>> calls; // (page address, command) as routed
  o.observe_call = [&calls](const platform::PageCall &call) {
    calls.emplace_back(call.page_url, call.command);
  };
  auto assembled = app::Application::assemble(std::move(o));
  if (!assembled) {
    // Only a display that cannot be opened is the machine's fault; any other assembly error is
    // the program's.
    if (assembled.error().find("cannot open a display") != std::string::npos) {
      TESSRA_SERVICE_MISSING(Service::Display) << assembled.error();
    }
    FAIL() << assembled.error();
  }
  auto app = std::move(*assembled);

  // The loop runs here (the main thread); the checks run on a driver thread. Every wait is
  // bounded, and a watchdog ends the loop, then the process, should anything hang.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i)
      std::this_thread::sleep_for(100ms);
    if (finished)
      return;
    ADD_FAILURE() << "end-to-end test timed out; quitting";
    app->shell().request_exit();
    for (int i = 0; i < 300 && !finished; ++i)
      std::this_thread::sleep_for(100ms);
    if (!finished) {
      std::fprintf(stderr, "end-to-end test hung; aborting\n");
      std::_Exit(3);
    }
  });

  Json results, frame, events, clicked, elsewhere, leak;
  platform::GtkShell::LargeRoute large_route;
  std::string snapshot_error = "not taken";
  const auto screenshot = std::filesystem::path(FERNWICK_TEST_OUTPUT_DIR) / "e2e-window.png";
  std::vector<std::string> opened_after_clicks;
  std::optional<std::string> url_after_clicks;

  std::thread driver([&] {
    auto done = [&] { app->shell().close_window("main"); };
    auto r = app_server.wait_for("results", 60s);
    if (!r)
      return done();
    results = *r;
    if (auto f = other_server.wait_for("frame", 20s))
      frame = *f;
    large_route = on_main<platform::GtkShell::LargeRoute>(app->shell(), [&] {
                    return gtk->large_route();
                  }).value_or(platform::GtkShell::LargeRoute{});
    if (!app_server.wait_for("listening", 20s))
      return done();
    app->emit("tessra:e2e", {{"n", 7}}); // from this thread, not the main thread
    auto e = app_server.wait_for("events", 20s);
    if (!e)
      return done();
    events = *e;
    auto c = app_server.wait_for("clicked", 20s);
    if (!c)
      return done();
    clicked = *c;
    opened_after_clicks = opener->detached();
    url_after_clicks = on_main<std::optional<std::string>>(app->shell(), [&] {
                         return gtk->current_url("main");
                       }).value_or(std::nullopt);

    using ShotResult = Result<void>;
    auto shot = std::make_shared<std::promise<ShotResult>>();
    auto shot_done = shot->get_future();
    app->shell().post([&, shot] {
      gtk->snapshot("main", screenshot,
                    [shot](ShotResult error) { shot->set_value(std::move(error)); });
    });
    if (shot_done.wait_for(20s) == std::future_status::ready) {
      auto error = shot_done.get();
      snapshot_error = error ? "" : error.error();
    }

    // Following a link to another origin inside the window.
    app->shell().post([&] { gtk->load_url("main", "http://127.0.0.1:3001/elsewhere"); });
    auto x = other_server.wait_for("elsewhere", 30s);
    if (!x)
      return done();
    elsewhere = *x;
    app->emit("tessra:e2e", {{"n", 8}});
    app->shell().post([&] { other_server.release(); }); // after the emit has been handed over
    if (auto l = other_server.wait_for("leak", 20s))
      leak = *l;
    done();
  });

  app->run();
  driver.join();
  const auto pid_text = read_file(data.path() / "app/sorrely-models/sidecar.pid");
  app.reset();
  finished = true;
  watchdog.join();

  // Commands through the bridge, answered as the page sees them.
  ASSERT_FALSE(results.is_null()) << "the page never reported";
  EXPECT_EQ(results["page_api"], (Json{{"fernwick", "object"},
                                       {"channel_in_page_world", "undefined"},
                                       {"extension_in_page_world", "undefined"}}));
  EXPECT_EQ(results["app_info"]["value"].dump(),
            R"({"version":"0.2.10","name":"Tessra","platform":"macos"})");
  EXPECT_EQ(results["wrong_case"], (Json{{"ok", false}, {"error", "Command App_Info not found"}}));
  EXPECT_EQ(
      results["bad_args"]["error"],
      "invalid args `speed` for command `tts_local`: invalid type: string \"1\", expected f32");
  EXPECT_EQ(results["audio_status"]["value"], (Json{{"capturing", false}, {"guarded", false}}));
  EXPECT_EQ(results["save_plain"]["value"], 16);
  EXPECT_EQ(results["load_plain"]["value"], "UklGRiQAAABXQVZF"); // plain text, copied as it is
  EXPECT_EQ(results["save"]["value"], 16) << results["save"];    // UTF-8 bytes, not characters
  EXPECT_EQ(results["load"]["value"], "{\"items\":[\"é\"]}");
  EXPECT_EQ(results["stat"]["value"]["available"], true);
  EXPECT_EQ(results["stat"]["value"]["size_bytes"], 16);
  EXPECT_EQ(results["bytes"]["error"], "command tessra_icloud_save expected a value for key json "
                                       "but the IPC call used a bytes payload");
  EXPECT_EQ(results["no_args"]["error"], "command tessra_icloud_save missing required key json");

  // Large calls through the extension or the bridge scheme: the same answers, in the order the
  // calls were made.
  EXPECT_EQ(results["large_save"]["value"], results["large_save_expected"])
      << results["large_save"];
  EXPECT_EQ(results["large_load"],
            (Json{{"ok", true}, {"same", true}, {"length", results["large_load"]["length"]}}));
  EXPECT_GT(results["large_save_expected"].get<int>(), 2 << 20); // answered by the scheme too
  EXPECT_EQ(results["large_bad_args"], results["bad_args"]);
  EXPECT_EQ(results["large_bytes"], results["bytes"]);
  EXPECT_EQ(results["large_in_order"], true);
  EXPECT_EQ(results["oversize"],
            (Json{{"ok", false},
                  {"error", "command tessra_icloud_save sent arguments larger than 4 MiB"}}));
  EXPECT_EQ(results["after_oversize"], true) << "a call beyond the limit ran";
  EXPECT_EQ(results["many_large"], 0) << "calls made at once got other answers";
  if (extension) {
    // The three large calls, the one beyond the limit and the 80 at once went through shared
    // memory, as did the three loads' answers.
    EXPECT_EQ(large_route.native_calls, 3u + 1u + 80u) << "large arguments missed the extension";
    EXPECT_EQ(large_route.native_answers, 3u) << "large answers missed the extension";
    EXPECT_EQ(large_route.calls + large_route.answers, 0u);
  } else {
    // The three large calls, the one beyond the limit, and at least the many calls beyond the
    // shell's 64 tickets. The three loads answer more than 2 MiB, which is fetched from the
    // scheme.
    EXPECT_GE(large_route.calls, 3u + 1u + 16u) << "large arguments did not take the bridge scheme";
    EXPECT_EQ(large_route.answers, 3u) << "large answers did not take the bridge scheme";
    EXPECT_EQ(large_route.native_calls + large_route.native_answers, 0u);
  }
  // Without a ticket from the bridge's own channel the scheme answers nobody: not the app's
  // page, not a foreign frame inside it, not a page of another origin.
  EXPECT_EQ(results["scheme"], Json::array());
  ASSERT_FALSE(frame.is_null()) << "the foreign frame did not report";
  EXPECT_EQ(frame["fernwick"], "undefined");
  EXPECT_EQ(frame["channel"], "undefined");
  EXPECT_EQ(frame["extension"], "undefined");
  EXPECT_EQ(frame["scheme"], Json::array());
  // Nothing the scheme was asked reached the commands: the saves are exactly the page's own.
  const auto saves_from = [&](const std::string &page) {
    return std::count(calls.begin(), calls.end(),
                      std::pair<std::string, std::string>(page, "tessra_icloud_save"));
  };
  EXPECT_EQ(saves_from("http://localhost:3000/app"), 7);
  EXPECT_EQ(saves_from("http://127.0.0.1:3001/elsewhere"), 1);

  // Events: one emitted from another thread, one from the capture thread.
  ASSERT_FALSE(events.is_null()) << "the page did not report its events";
  ASSERT_EQ(events["emitted"].size(), 1u);
  EXPECT_EQ(events["emitted"][0]["event"], "tessra:e2e");
  EXPECT_EQ(events["emitted"][0]["payload"], (Json{{"n", 7}}));
  EXPECT_EQ(events["capture"]["event"], "tessra:system-started");
  EXPECT_EQ(events["capture"]["payload"], true);
  EXPECT_EQ(events["after_unlisten"], Json::array()) << "a handler ran after unlisten()";

  // Link clicks: only target "_blank" or Ctrl/Shift clicks to http(s), mailto or tel, not
  // cancelled by the page, not with Meta or Alt, reach the opener; the window stays on the app.
  ASSERT_FALSE(clicked.is_null()) << "the page did not finish its clicks";
  EXPECT_EQ(opened_after_clicks,
            (std::vector<std::string>{"https://example.com/blank", "https://example.com/ctrl",
                                      "https://example.com/shift", "https://example.com/shadow",
                                      "mailto:someone@example.com"}));
  EXPECT_EQ(url_after_clicks, std::optional<std::string>("http://localhost:3000/app"));
  EXPECT_TRUE(opener->waited().empty());

  // Another origin in the same window gets the same API and no rights.
  ASSERT_FALSE(elsewhere.is_null()) << "the other origin's page did not report";
  EXPECT_EQ(elsewhere["page_api"]["fernwick"], "object");
  EXPECT_EQ(elsewhere["page_api"]["channel_in_page_world"], "undefined");
  EXPECT_EQ(elsewhere["page_api"]["extension_in_page_world"], "undefined");
  EXPECT_EQ(elsewhere["app_info"]["error"], "Command app_info not allowed by ACL");
  EXPECT_EQ(elsewhere["unknown"]["error"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ(elsewhere["listen"]["error"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(elsewhere["opener"]["error"], "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(elsewhere["large"],
            (Json{{"ok", false}, {"error", "Command tessra_icloud_save not allowed by ACL"}}));
  EXPECT_EQ(elsewhere["scheme"], Json::array());
  EXPECT_EQ(leak, (Json{{"leaked", false}}));
  EXPECT_EQ(opener->detached().size(), 5u) << "the other origin reached the opener";

  // The screenshot, for a person to look at.
  EXPECT_EQ(snapshot_error, "");
  if (snapshot_error.empty())
    std::printf("screenshot of the window: %s\n", screenshot.c_str());

  // Closing the window ended the application, and the exit event killed and reaped the sidecar.
  ASSERT_FALSE(pid_text.empty()) << "the set-up step did not launch the sidecar";
  EXPECT_FALSE(process_exists(std::stoi(pid_text)));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutExtension, EndToEndRoutes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "SharedMemory" : "BridgeScheme";
                         });

// The shell alone, with a bridge script that holds real tickets and misuses them: each ticket is
// good once, for its own kind of request and method, and a misused one runs nothing. The calls
// that do arrive keep the order in which they were made.
TEST(EndToEnd, TheBridgeSchemeHonoursEachTicketOnceAndOnlyAsIssued) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
  PageServer server("127.0.0.1", 3000, "/abuse", "<!doctype html><title>abuse</title>");
  ASSERT_TRUE(server.bound()) << "port 3000 stayed taken for 90 s";

  platform::GtkShell shell(1); // arguments up to 1 MiB
  if (auto built = shell.build(); !built)
    TESSRA_SERVICE_MISSING(Service::Display) << built.error();
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "http://localhost:3000/abuse";
  spec.bridge_scripts = {kTicketAbuseScript};
  std::vector<std::string> calls; // main thread until the loop has ended
  platform::ShellHooks hooks;
  hooks.on_call = [&](platform::PageCall call, platform::Responder respond) {
    calls.push_back(call.command + " " + call.args.dump());
    if (call.command == "big") {
      respond(Json(std::string(3000000, 'a')));
    } else if (call.command == "huge") {
      std::string text;
      for (int i = 0; i < 1000000; ++i)
        text += "é日本語"; // 11 bytes: both ends of the 4 MiB parts fall inside characters
      respond(Json(std::move(text)));
    } else {
      respond(Json(call.command));
    }
  };

  Json out;
  std::thread driver([&] {
    if (auto report = server.wait_for("abuse", 60s))
      out = *report;
    shell.close_window("main");
  });
  shell.run({spec}, std::move(hooks));
  driver.join();

  ASSERT_FALSE(out.is_null()) << "the bridge script did not report";
  EXPECT_FALSE(out.contains("error")) << out;
  EXPECT_EQ(out["first"], R"({"ok":true,"value":"first"})");
  for (const char *refused :
       {"replayed", "get", "no_body", "answer_as_call", "answer_by_post", "big_again"}) {
    EXPECT_EQ(out[refused], "refused") << refused;
  }
  EXPECT_EQ(out["not_json"],
            R"({"ok":false,"error":"command not_json sent arguments that are not JSON"})");
  EXPECT_EQ(out["too_large"],
            R"({"ok":false,"error":"command too_large sent arguments larger than 1 MiB"})");
  EXPECT_EQ(out["big_length"], std::string(R"({"ok":true,"value":)").size() + 3000000 + 3);
  EXPECT_EQ(out["after"], R"({"ok":true,"value":"after"})");
  EXPECT_EQ(out["huge_parts"], 3);
  EXPECT_EQ(out["huge_same"], true);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(first {"n":1})", "big {}", "big {}", "huge {}",
                                             R"(after {"n":3})"}));
}

// The shell alone, with a bridge script that hands the web process extension calls that no bridge
// would make: each is refused with the error a malformed call or malformed arguments get through
// any other route, nothing of it runs, and the valid calls around them arrive in order, a large
// answer whole.
TEST(EndToEnd, TheExtensionsCallsAreCheckedLikeAnyOther) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
  PageServer server("127.0.0.1", 3000, "/abuse", "<!doctype html><title>abuse</title>");
  ASSERT_TRUE(server.bound()) << "port 3000 stayed taken for 90 s";

  platform::GtkShell shell(1, FERNWICK_WEB_EXTENSIONS_DIR); // arguments up to 1 MiB
  if (auto built = shell.build(); !built)
    TESSRA_SERVICE_MISSING(Service::Display) << built.error();
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "http://localhost:3000/abuse";
  spec.bridge_scripts = {kNativeAbuseScript};
  std::vector<std::string> calls; // main thread until the loop has ended
  platform::ShellHooks hooks;
  hooks.on_call = [&](platform::PageCall call, platform::Responder respond) {
    calls.push_back(call.command + " " + call.args.dump() + " " + call.page_url);
    if (call.command == "huge") {
      std::string text;
      for (int i = 0; i < 1000000; ++i)
        text += "é日本語";
      respond(Json(std::move(text)));
    } else {
      respond(Json(call.command));
    }
  };

  Json out;
  std::thread driver([&] {
    if (auto report = server.wait_for("abuse", 60s))
      out = *report;
    shell.close_window("main");
  });
  shell.run({spec}, std::move(hooks));
  driver.join();

  ASSERT_FALSE(out.is_null()) << "the bridge script did not report";
  EXPECT_FALSE(out.contains("error")) << out;
  EXPECT_EQ(out["native"], "object");
  EXPECT_EQ(out["first"], R"(reply {"ok":true,"value":"first"})");
  for (const char *refused : {"short_bytes", "mismatch", "negative", "fraction", "no_number",
                              "not_bytes", "nul_key", "no_name"}) {
    EXPECT_EQ(out[refused], "error malformed call") << refused;
  }
  for (const char *not_json : {"not_json", "array", "duplicate", "twice", "bad_utf8"}) {
    EXPECT_EQ(out[not_json], std::string(R"(reply {"ok":false,"error":"command )") + not_json +
                                 R"( sent arguments that are not JSON"})")
        << not_json;
  }
  EXPECT_EQ(out["too_large"],
            R"(reply {"ok":false,"error":"command too_large sent arguments larger than 1 MiB"})");
  EXPECT_EQ(out["elsewhere"], R"(reply {"ok":true,"value":"elsewhere"})");
  EXPECT_EQ(out["raw"], R"(reply {"ok":true,"value":"raw"})");
  EXPECT_EQ(out["huge_kind"], "pushed");
  EXPECT_EQ(out["huge_answer"], (Json{{"kind", "value"}, {"same", true}, {"from", true}}));
  EXPECT_EQ(out["after"], R"(reply {"ok":true,"value":"after"})");
  // Only the valid calls ran, in order; the one claiming another origin got no address, which the
  // application refuses.
  const std::string page = "http://localhost:3000/abuse";
  EXPECT_EQ(calls, (std::vector<std::string>{R"(first {"n":1} )" + page, "elsewhere {} ",
                                             R"(raw {"n":2,"text":"héllo"} )" + page,
                                             "huge {} " + page, R"(after {"n":3} )" + page}));
}

} // namespace
} // namespace fernwick::test
