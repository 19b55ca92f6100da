#pragma once

// A shell without a screen that plays the page: tests call commands by name, as a page of a
// given address in a given window would, and read the events the program emitted.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace fernwick::platform {

struct EmittedEvent {
  std::string event;
  nlohmann::json payload;
};

class HeadlessShell final : public Shell {
public:
  // Any thread. The answer arrives through the main thread.
  std::future<CommandResult> call(std::string window_label, std::string page_url,
                                  std::string command,
                                  nlohmann::json args = nlohmann::json::object());
  // The same call with a raw byte body instead of a JSON argument object.
  std::future<CommandResult> call_with_bytes(std::string window_label, std::string page_url,
                                             std::string command);

  // Any thread. Waits until the windows exist and the set-up step has run.
  bool wait_until_ready(std::chrono::milliseconds timeout);

  std::vector<EmittedEvent> events() const;
  std::vector<WindowSpec> windows() const;

protected:
  Result<void> build_impl() override { return {}; }
  void run_impl() override;
  void create_window_impl(const WindowSpec &spec) override;
  void emit_impl(const std::string &event, const nlohmann::json &payload) override;
  void close_window_impl(const std::string &label) override;
  void exit_impl() override;

private:
  std::future<CommandResult> send(PageCall call);

  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool exit_ = false; // main thread only
  std::vector<EmittedEvent> events_;
  std::vector<WindowSpec> windows_;
};

} // namespace fernwick::platform
