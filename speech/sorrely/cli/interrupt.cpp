#include "interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace sorrely::cli {
namespace {

// Lock-free, so that the signal handler may touch them.
std::atomic<bool> g_download_running{false};
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_message_fd{STDOUT_FILENO};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

[[noreturn]] void end_interrupted() {
  static const char kMessage[] = "\n⚠️  Interrupted by user\n";
  [[maybe_unused]] const ssize_t n = ::write(g_message_fd.load(), kMessage, sizeof kMessage - 1);
  ::_exit(130);
}

extern "C" void on_interrupt(int) {
  if (g_download_running.load()) {
    g_interrupted.store(true);
    return;
  }
  end_interrupted();
}

} // namespace

void install_interrupt_handler() { std::signal(SIGINT, on_interrupt); }

void set_interrupt_message_fd(int fd) { g_message_fd.store(fd); }

hub::ProgressCallback interruptible(hub::ProgressCallback show) {
  return [show = std::move(show)](const hub::DownloadEvent &event) {
    using Kind = hub::DownloadEvent::Kind;
    if (event.kind == Kind::Begin)
      g_download_running.store(true);
    if (show)
      show(event);
    if (event.kind == Kind::End) {
      // From here on an interrupt ends the program at once again; one that came during the
      // download does so now, with the model folder in order.
      g_download_running.store(false);
      if (g_interrupted.exchange(false))
        end_interrupted();
      return true;
    }
    return !g_interrupted.load();
  };
}

} // namespace sorrely::cli
