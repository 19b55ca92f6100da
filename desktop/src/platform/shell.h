#pragma once

// The webview shell seam: the event loop, the window with its web page, the page-to-program
// bridge (calls by name with the calling page's address and window label, one answer each),
// events to the page and the main-thread queue.
//
// Public methods hold the sequencing every backend shares and call the protected *_impl
// functions that each backend (platform/gtk, platform/headless, later platform/cocoa) provides.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/main_queue.h"
#include "platform/page_call.h"
#include "platform/result.h"

namespace fernwick::platform {

struct Rgba {
  std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

// One window and its page, as the backend builds it.
struct WindowSpec {
  std::string label;
  std::string url; // the address the page loads
  std::string title;
  bool title_visible = true;
  int width = 800, height = 600;     // inner size, logical pixels
  int min_width = 0, min_height = 0; // 0: no minimum
  bool centered = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true, focused = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
  Rgba background;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  // Website data (storage, cookies, caches) kept between runs in these folders; when the data
  // folder is empty the backend's own default persistent location is used.
  std::optional<std::filesystem::path> website_data_dir;
  std::optional<std::filesystem::path> website_cache_dir;
  std::optional<std::filesystem::path> icon; // window icon, if the file exists
  // Scripts added to every top-level page of the window before the page's own scripts run.
  // page_scripts run among the page's scripts (the page API); bridge_scripts run in the shell's
  // isolated script world, which the page cannot reach, and may call
  // `window.fernwickBridge.post(name, argsJsonText)` (the link opener).
  std::vector<std::string> page_scripts;
  std::vector<std::string> bridge_scripts;
  // Origins ("scheme://host:port") whose pages receive emitted events.
  std::vector<std::string> event_origins;
};

enum class RunEvent { Ready, WindowCloseRequested, WindowDestroyed, ExitRequested, Exit };

struct ShellHooks {
  std::function<void(PageCall, Responder)> on_call; // main thread
  // Once, after the windows exist; a backend may wait until their pages have loaded, so that
  // what the set-up step starts does not compete with the first page.
  std::function<void()> on_setup;
  std::function<void(RunEvent)> on_run_event; // main thread
};

class Shell {
public:
  virtual ~Shell() = default;
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  // Prepares the toolkit; the error text when the application cannot be built.
  Result<void> build() { return build_impl(); }

  // Runs the event loop on the calling thread, which becomes the main thread, until the
  // application ends. When the loop is ready: creates the windows, runs the set-up hook (once the
  // backend sees their pages loaded, see after_first_load), then delivers Ready. When it ends:
  // closes the main queue, then delivers Exit.
  void run(std::vector<WindowSpec> windows, ShellHooks hooks) {
    windows_ = std::move(windows);
    hooks_ = std::move(hooks);
    main_thread_ = std::this_thread::get_id();
    run_impl();
  }

  // Runs the task on the main thread; false once the application is exiting.
  bool post(MainQueue::Task task) { return queue_->post(std::move(task)); }

  // Sends an event to the pages of every window. Any thread; false when it cannot be queued.
  bool emit(std::string event, nlohmann::json payload) {
    return post([this, e = std::move(event), p = std::move(payload)] { emit_impl(e, p); });
  }

  // What Quit in the application menu does: ends the event loop. Any thread.
  bool request_exit() {
    return post([this] { exit_impl(); });
  }

  // What the window's close button does. Any thread.
  bool close_window(std::string label) {
    return post([this, l = std::move(label)] { close_window_impl(l); });
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

protected:
  Shell() : queue_(std::make_shared<MainQueue>()) {}

  virtual Result<void> build_impl() = 0;
  // Runs the loop; calls loop_ready() once it runs and loop_ended() after it has stopped.
  virtual void run_impl() = 0;
  virtual void create_window_impl(const WindowSpec &spec) = 0;
  virtual void emit_impl(const std::string &event, const nlohmann::json &payload) = 0;
  virtual void close_window_impl(const std::string &label) = 0;
  virtual void exit_impl() = 0;

  // Runs `then` once the windows' first pages have loaded or failed to load; at once by default.
  // A backend that waits must not wait forever, and need not run `then` if the loop ends first.
  virtual void after_first_load(std::function<void()> then) { then(); }

  void loop_ready() {
    for (const auto &spec : windows_)
      create_window_impl(spec);
    after_first_load([this] {
      if (hooks_.on_setup)
        hooks_.on_setup();
      deliver_run_event(RunEvent::Ready);
    });
  }

  void loop_ended() {
    queue_->close();
    deliver_run_event(RunEvent::Exit);
  }

  void deliver_run_event(RunEvent event) {
    if (hooks_.on_run_event)
      hooks_.on_run_event(event);
  }

  // Hands a page call to the application. `answer` runs on the main thread with the result;
  // the responder given to the application may be called from any thread.
  void deliver_call(PageCall call, std::function<void(CommandResult)> answer) {
    if (!hooks_.on_call) {
      answer(Unexpected("Command " + call.command + " not found"));
      return;
    }
    hooks_.on_call(std::move(call), make_responder(std::move(answer)));
  }

  const std::shared_ptr<MainQueue> &queue() const { return queue_; }

private:
  // The responder holds the queue and the main thread's id, not the shell, so a worker that
  // answers after the shell is gone only finds a closed queue.
  Responder make_responder(std::function<void(CommandResult)> answer) {
    auto state = std::make_shared<std::pair<std::once_flag, std::function<void(CommandResult)>>>();
    state->second = std::move(answer);
    return [queue = queue_, main = main_thread_, state](CommandResult result) {
      std::call_once(state->first, [&] {
        if (std::this_thread::get_id() == main) {
          state->second(std::move(result));
        } else {
          queue->post([state, r = std::move(result)]() mutable { state->second(std::move(r)); });
        }
      });
    };
  }

  std::shared_ptr<MainQueue> queue_;
  std::vector<WindowSpec> windows_;
  ShellHooks hooks_;
  std::thread::id main_thread_;
};

} // namespace fernwick::platform
