// The assembly: the window it asks for, the order of start-up, the sidecar's life and the
// fatal errors.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "headless_app.h"

namespace fernwick::test {
namespace {

// Reads back the window specification that the shell was given. The two scripts are searched for
// one fragment each, so the rest of their text can change without touching this test.
TEST(Assembly, CreatesTheMainWindowFromTheConfiguration) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  const auto windows = app.page().windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto &w = windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "http://localhost:3000/app");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 860));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(980, 700));
  EXPECT_TRUE(w.centered);
  EXPECT_EQ(w.title, "");
  EXPECT_FALSE(w.title_visible);
  EXPECT_TRUE(w.resizable && w.closable && w.decorations && w.visible && w.focused);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.zoom_hotkeys);
  EXPECT_EQ(
      std::make_tuple(w.background.red, w.background.green, w.background.blue, w.background.alpha),
      std::make_tuple(255, 255, 255, 255));
  // Website data persists in the application's data folder.
  ASSERT_TRUE(w.website_data_dir.has_value());
  EXPECT_EQ(w.website_data_dir->parent_path(), app.data());
  // Events go only to pages of the granted origins.
  EXPECT_EQ(w.event_origins,
            (std::vector<std::string>{"http://localhost:3000", tessra::kProductionOrigin}));
  ASSERT_EQ(w.page_scripts.size(), 1u);
  EXPECT_NE(w.page_scripts[0].find("\"fernwick\""), std::string::npos);
  ASSERT_EQ(w.bridge_scripts.size(), 1u);
  EXPECT_NE(w.bridge_scripts[0].find("plugin:opener|open_url"), std::string::npos);
}

// FERNWICK_TEST_FRONTEND_DEV has to agree with the option the application was built with, as it
// only selects which address is expected here. Either address must also pass check().
TEST(Assembly, TheBuildTimeFrontEndFollowsTheBuildOption) {
  const auto config = app::Configuration::build_time();
#if FERNWICK_TEST_FRONTEND_DEV
  EXPECT_EQ(config.frontend_url, "http://localhost:3000/app");
#else
  EXPECT_EQ(config.frontend_url, std::string(tessra::kProductionOrigin) + "/app");
#endif
  EXPECT_TRUE(config.check().has_value());
}

// run() blocks until the loop ends, so it gets its own thread while the test closes the window
// from outside. Comparing the whole log catches a missing, repeated or swapped step alike.
TEST(ShellSequence, WindowsExistBeforeSetUpAndExitComesLast) {
  platform::HeadlessShell shell;
  std::vector<std::string> log;
  platform::ShellHooks hooks;
  hooks.on_setup = [&] {
    // Counting inside the hook shows that the window passed to run() already existed when set-up
    // began.
    log.push_back("setup with " + std::to_string(shell.windows().size()) + " window");
  };
  hooks.on_run_event = [&](platform::RunEvent e) {
    switch (e) {
    case platform::RunEvent::Ready:
      log.push_back("ready");
      break;
    case platform::RunEvent::WindowCloseRequested:
      log.push_back("close requested");
      break;
    case platform::RunEvent::WindowDestroyed:
      log.push_back("destroyed");
      break;
    case platform::RunEvent::ExitRequested:
      log.push_back("exit requested");
      break;
    case platform::RunEvent::Exit:
      log.push_back("exit");
      break;
    }
  };
  platform::WindowSpec main;
  main.label = "main";
  std::thread loop([&] { shell.run({main}, hooks); });
  ASSERT_TRUE(shell.wait_until_ready(std::chrono::seconds(5)));
  ASSERT_TRUE(shell.close_window("main"));
  // The join comes before log is read, because the hooks fill it without a lock.
  loop.join();
  EXPECT_EQ(log, (std::vector<std::string>{"setup with 1 window", "ready", "close requested",
                                           "destroyed", "exit requested", "exit"}));
  // Once the loop has ended, nothing would run a posted task, so post() has to report the refusal.
  EXPECT_FALSE(shell.post([] {}));
}

// Signal 0 delivers nothing and only checks the target. ESRCH alone means there is no such
// process; EPERM, for one, means it exists under another user. A zombie still counts as existing,
// so false also proves that the process was reaped.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// A stand-in sidecar that writes its process id where the test can read it and then waits.
void install_fake_sidecar(const std::filesystem::path &resources) {
  // exec turns the shell into sleep under the same process id, so the id written by $$ is the one
  // the application must kill. Without it, sleep would be a separate child that could outlive the
  // shell.
  write_script(resources / "resources/tessra-tts-server/tessra-tts-server",
               "echo $$ > \"$SORRELY_CACHE_DIR/sidecar.pid\"\nexec sleep 60\n");
}

TEST(Sidecar, LaunchedAtSetUpAndKilledAndReapedAtExitHoweverTheAppEnds) {
  for (const bool close_window : {false, true}) {
    SCOPED_TRACE(close_window ? "closing the window" : "quitting");
    TempDir resources;
    install_fake_sidecar(resources.path());
    HeadlessApp app(
        with_options([&](app::AssemblyOptions &o) { o.resource_dir = resources.path(); }));
    ASSERT_TRUE(app.ready()) << app.fatal();
    const auto pid_file = app.data() / "sorrely-models/sidecar.pid";
    // The file can exist before its text is complete; the newline that echo writes last shows that
    // the whole number is there.
    ASSERT_TRUE(eventually([&] { return read_file(pid_file).find('\n') != std::string::npos; }))
        << "the set-up step did not start the sidecar";
    const pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_TRUE(process_exists(pid));

    // Closing the only window ends the loop by itself, so the test just joins; the other pass asks
    // the application to stop.
    if (close_window) {
      ASSERT_TRUE(app.page().close_window("main"));
      app.join();
    } else {
      app.stop();
    }
    // Killed and reaped: the process id no longer exists, not even as a zombie.
    EXPECT_FALSE(process_exists(pid));
  }
}

// The front-end address may be http or https, while the production origin must be https, so each
// case breaks one rule and expects the message that quotes the bad value.
TEST(Assembly, FatalErrorsStopBeforeTheLoop) {
  {
    HeadlessApp app(with_options(
        [](app::AssemblyOptions &o) { o.config.frontend_url = "ftp://example.com/app"; }));
    EXPECT_EQ(app.fatal(), "invalid configuration: front-end address \"ftp://example.com/app\" is "
                           "not an http(s) address");
  }
  {
    HeadlessApp app(with_options(
        [](app::AssemblyOptions &o) { o.config.production_origin = "http://insecure.example"; }));
    EXPECT_EQ(app.fatal(), "invalid configuration: production origin \"http://insecure.example\" "
                           "is not an https origin");
  }
}

TEST(Program, WithoutADisplayItStopsWithStatus101) {
  const std::string command =
      std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + FERNWICK_DESKTOP_EXE + "' 2>&1";
  FILE *out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[512];
  // Reading to end of file before pclose() lets the program write all its output without blocking
  // on a full pipe or losing its reader.
  while (size_t n = fread(buffer, 1, sizeof buffer, out))
    text.append(buffer, n);
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 101) << text;
  EXPECT_NE(text.find("error while building the application: cannot open a display"),
            std::string::npos)
      << text;
}

} // namespace
} // namespace fernwick::test
