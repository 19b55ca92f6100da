// Start-up time of the real program: from starting fernwick-desktop to its page's first
// command answered (the page reports right after app_info resolves). Needs a display and a
// build that loads the development address.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "page_server.h"
#include "platform/process/process.h"
#include "test_support.h"

namespace {

constexpr const char *kPage = R"HTML(<!doctype html><html><body><script>
  window.fernwick.invoke("app_info").then((info) =>
    fetch("/report/first", { method: "POST", body: JSON.stringify(info) }));
</script></body></html>)HTML";

} // namespace

int main(int argc, char **argv) {
  using namespace fernwick;
  using Clock = std::chrono::steady_clock;
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "startup_bench needs a display (DISPLAY)\n");
    return 2;
  }
#if !FERNWICK_BENCH_FRONTEND_DEV
  std::fprintf(stderr, "this build loads the production origin (TESSRA_FRONTEND_DEV=OFF)\n");
  return 2;
#endif
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> first_command_ms, page_request_ms;
  for (int run = 0; run < runs; ++run) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "data").string());
    test::PageServer server("127.0.0.1", 3000, "/app", kPage);
    if (!server.bound()) {
      std::fprintf(stderr, "port 3000 is taken\n");
      return 2;
    }
    const auto start = Clock::now();
    auto spawned = platform::spawn_process({.argv = {FERNWICK_DESKTOP_EXE}});
    if (!spawned) {
      std::fprintf(stderr, "cannot start fernwick-desktop: %s\n", spawned.error().c_str());
      return 1;
    }
    const pid_t pid = *spawned;
    const auto report = server.wait_for("first", std::chrono::seconds(60));
    const auto arrived = server.arrived("first");
    const auto served = server.page_served();
    kill(pid, SIGTERM); // ends like Quit: the exit event runs
    (void)platform::wait_process(pid);
    if (!report || !arrived || !served) {
      std::fprintf(stderr, "run %d: the page never answered\n", run);
      return 1;
    }
    auto ms = [&](Clock::time_point t) {
      return std::chrono::duration<double, std::milli>(t - start).count();
    };
    first_command_ms.push_back(ms(*arrived));
    page_request_ms.push_back(ms(*served));
  }
  std::sort(first_command_ms.begin(), first_command_ms.end());
  std::sort(page_request_ms.begin(), page_request_ms.end());
  std::printf("runs: %d\n", runs);
  std::printf("process start -> page requested:         median %.1f ms (min %.1f, max %.1f)\n",
              page_request_ms[page_request_ms.size() / 2], page_request_ms.front(),
              page_request_ms.back());
  std::printf("process start -> first command answered: median %.1f ms (min %.1f, max %.1f)\n",
              first_command_ms[first_command_ms.size() / 2], first_command_ms.front(),
              first_command_ms.back());
  return 0;
}
