/*
 * Builds the hub settings for a download: options from the environment, with a progress callback
 * that draws on standard error and is wrapped by interruptible() so that Ctrl-C can stop it.
 */
#include "download_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "interrupt.h"
#include "sorrely/progress/download_display.h"

namespace sorrely::cli {
namespace {

void write_stderr(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Asked at each redraw: the window may have been resized.
int stderr_columns() {
  // Zero columns means the width is unknown, as when standard error is not a terminal.
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

} // namespace

hub::HubOptions download_options() {
  auto options = hub::HubOptions::from_env();
  // Shared because a std::function can be copied: each copy must drive the same display, which
  // carries its state from event to event.
  auto display = std::make_shared<progress::DownloadDisplay>(progress::terminal_or_plain_display(
      ::isatty(STDERR_FILENO) == 1, write_stderr, stderr_columns));
  options.progress =
      interruptible([display](const hub::DownloadEvent &event) { return (*display)(event); });
  return options;
}

} // namespace sorrely::cli
