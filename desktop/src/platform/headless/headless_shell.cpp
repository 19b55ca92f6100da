/*
 * Plays both the page and the window system in memory. A call is posted to the main thread and its
 * answer comes back through a future, while run_impl drains the queue until exit. The window list,
 * the event record and the ready flag share one mutex, because other threads read them.
 */
#include "platform/headless/headless_shell.h"

#include <algorithm>

namespace fernwick::platform {

std::future<CommandResult> HeadlessShell::call(std::string window_label, std::string page_url,
                                               std::string command, nlohmann::json args) {
  PageCall call;
  call.window_label = std::move(window_label);
  call.page_url = std::move(page_url);
  call.command = std::move(command);
  call.args = std::move(args);
  return send(std::move(call));
}

std::future<CommandResult> HeadlessShell::call_with_bytes(std::string window_label,
                                                          std::string page_url,
                                                          std::string command) {
  PageCall call;
  call.window_label = std::move(window_label);
  call.page_url = std::move(page_url);
  call.command = std::move(command);
  call.args = nullptr;
  call.bytes_payload = true;
  return send(std::move(call));
}

std::future<CommandResult> HeadlessShell::send(PageCall call) {
  // A Responder is a std::function, which must be copyable, while a promise can only be moved,
  // hence the shared pointer. If the task is dropped unrun, the future reports a broken promise.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  post([this, promise, call = std::move(call)]() mutable {
    deliver_call(std::move(call),
                 [promise](CommandResult result) { promise->set_value(std::move(result)); });
  });
  return future;
}

bool HeadlessShell::wait_until_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a caller arriving after the loop started returns at
  // once; false means the time ran out.
  return ready_cv_.wait_for(lock, timeout, [&] { return ready_; });
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<WindowSpec> HeadlessShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void HeadlessShell::run_impl() {
  loop_ready();
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  // exit_ is read only between drains, so tasks already in the current batch still run after an
  // exit is requested.
  while (!exit_ && queue()->wait_and_drain()) {
  }
  loop_ended();
}

void HeadlessShell::create_window_impl(const WindowSpec &spec) {
  std::lock_guard lock(mutex_);
  windows_.push_back(spec);
}

void HeadlessShell::emit_impl(const std::string &event, const nlohmann::json &payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, payload});
}

void HeadlessShell::close_window_impl(const std::string &label) {
  // Decided under the lock but acted on after it, since a handler of the events below that called
  // windows() or events() would otherwise lock the same mutex twice.
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const WindowSpec &w) { return w.label == label; });
    if (it == windows_.end())
      return;
    windows_.erase(it);
    last = windows_.empty();
  }
  deliver_run_event(RunEvent::WindowCloseRequested);
  deliver_run_event(RunEvent::WindowDestroyed);
  if (last)
    exit_impl();
}

void HeadlessShell::exit_impl() {
  if (exit_)
    return;
  deliver_run_event(RunEvent::ExitRequested);
  exit_ = true;
}

} // namespace fernwick::platform
