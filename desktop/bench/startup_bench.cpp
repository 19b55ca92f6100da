// Start-up time of the real program beside a bare WebKitGTK program loading the same page: from
// starting the process to its page's first command answered (fernwick-desktop: the page reports
// right after app_info resolves) or to the page's script running (the bare program, which has
// no commands). Rounds alternate which program starts first. Needs a display and a build that
// loads the development address.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine_facts.h"
#include "page_server.h"
#include "platform/process/process.h"
#include "test_support.h"

namespace {

using namespace fernwick;
using Clock = std::chrono::steady_clock;

constexpr const char *kPage = R"HTML(<!doctype html><html><body><script>
  const script = performance.now();
  const report = (info) => {
    info.script_ms = script;
    info.answer_ms = performance.now();
    fetch("/report/first", { method: "POST", body: JSON.stringify(info) });
  };
  if (window.fernwick) window.fernwick.invoke("app_info").then(report);
  else report({ bare: true });
</script></body></html>)HTML";

struct Times {
  double page_requested_ms = 0;
  double first_answer_ms = 0;
  // By the page's own clock: when its script ran, and how long the first call took from there.
  double script_ms = 0;
  double first_call_ms = 0;
};

// One start of `argv`; nothing when the page never reported or reported the wrong thing.
std::optional<Times> start_once(const std::vector<std::string> &argv, bool expect_app_info) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "data").string());
  test::PageServer server("127.0.0.1", 3000, "/app", kPage);
  if (!server.bound()) {
    std::fprintf(stderr, "port 3000 is taken\n");
    return std::nullopt;
  }
  const auto start = Clock::now();
  auto spawned = platform::spawn_process({.argv = argv});
  if (!spawned) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), spawned.error().c_str());
    return std::nullopt;
  }
  const pid_t pid = *spawned;
  const auto report = server.wait_for("first", std::chrono::seconds(60));
  const auto arrived = server.arrived("first");
  const auto served = server.page_served();
  kill(pid, SIGTERM); // ends like Quit: the exit event runs
  (void)platform::wait_process(pid);
  const bool right = report && (expect_app_info ? report->value("name", "") == "Tessra"
                                                : report->value("bare", false));
  if (!right || !arrived || !served) {
    std::fprintf(stderr, "%s: the page never answered as expected\n", argv[0].c_str());
    return std::nullopt;
  }
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
  };
  return Times{ms(*served), ms(*arrived), report->value("script_ms", 0.0),
               report->value("answer_ms", 0.0) - report->value("script_ms", 0.0)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print(const char *what, const std::vector<Times> &runs, bool calls) {
  std::vector<double> page, first, script, call;
  for (const auto &t : runs) {
    page.push_back(t.page_requested_ms);
    first.push_back(t.first_answer_ms);
    script.push_back(t.script_ms);
    call.push_back(t.first_call_ms);
  }
  std::printf("%-22s page requested median %7.1f ms | first answer median %7.1f ms "
              "(min %.1f, max %.1f)\n",
              what, median(page), median(first), *std::min_element(first.begin(), first.end()),
              *std::max_element(first.begin(), first.end()));
  if (calls)
    std::printf("%-22s page clock: script ran at median %.0f ms, first call took median %.1f ms\n",
                "", median(script), median(call));
}

} // namespace

int main(int argc, char **argv) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "startup_bench needs a display (DISPLAY)\n");
    return 2;
  }
#if !FERNWICK_BENCH_FRONTEND_DEV
  std::fprintf(stderr, "this build loads the production origin (TESSRA_FRONTEND_DEV=OFF)\n");
  return 2;
#endif
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  bench::print_machine_facts();
  const std::vector<std::string> app = {FERNWICK_DESKTOP_EXE};
  const std::vector<std::string> bare = {FERNWICK_BARE_WEBVIEW_EXE, "http://localhost:3000/app"};
  double load[2] = {-1, -1};
  (void)getloadavg(load, 1);
  std::vector<Times> app_runs, bare_runs;
  for (int round = 0; round < rounds; ++round) {
    // Alternating the order keeps a warm cache or a busy neighbour from favouring one side.
    for (int side = 0; side < 2; ++side) {
      const bool app_turn = (round + side) % 2 == 0;
      auto t = app_turn ? start_once(app, true) : start_once(bare, false);
      if (!t)
        return 1;
      (app_turn ? app_runs : bare_runs).push_back(*t);
    }
  }
  std::printf("start-up, %d interleaved rounds (process start -> first answered command; the bare "
              "program: -> page script runs)\n",
              rounds);
  (void)getloadavg(load + 1, 1);
  std::printf("load average (1 min): %.2f before, %.2f after\n", load[0], load[1]);
  print("fernwick-desktop", app_runs, true);
  print("bare WebKitGTK", bare_runs, false);
  std::vector<double> app_first, bare_first;
  for (const auto &t : app_runs)
    app_first.push_back(t.first_answer_ms);
  for (const auto &t : bare_runs)
    bare_first.push_back(t.first_answer_ms);
  const double ratio = median(app_first) / median(bare_first);
  std::printf("%-44s %8.3f      goal <= 1.1    %s\n", "start-up ratio (median app / median bare)",
              ratio, ratio <= 1.1 ? "met" : "NOT MET");
  // Each round's pair ran back to back, so its ratio is less swayed by a load that drifts
  // across the rounds of a shared machine.
  std::vector<double> paired;
  for (std::size_t i = 0; i < app_first.size(); ++i)
    paired.push_back(app_first[i] / bare_first[i]);
  std::sort(paired.begin(), paired.end());
  const double paired_ratio = median(paired);
  std::printf("%-44s %8.3f      goal <= 1.1    %s  (rounds %.2f .. %.2f)\n",
              "start-up ratio (median of per-round ratios)", paired_ratio,
              paired_ratio <= 1.1 ? "met" : "NOT MET", paired.front(), paired.back());
  return 0;
}
