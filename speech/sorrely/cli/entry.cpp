// The program's entry: parse, run the command, and map interrupts and errors to exit statuses.

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "sorrely/cli/cli.h"

namespace sorrely::cli {
namespace {

// Ctrl-C can arrive in the middle of inference or playback, which cannot be unwound from a signal
// handler; the message is written with write(2) and the process ends at once.
extern "C" void on_interrupt(int) {
  static const char kMessage[] = "\n⚠️  Interrupted by user\n";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(130);
}

} // namespace

int run_parsed(const std::vector<std::string> &args) {
  auto parser = create_parser();
  ParsedArgs parsed;
  try {
    parsed = parser->parse_args(args, std::cout, std::cerr);
  } catch (const ParseExit &e) {
    return e.status;
  }
  if (!parsed.func) {
    std::cout << parser->help() << std::flush;
    return 1;
  }
  return parsed.func(parsed);
}

int main_entry(int argc, char **argv) {
  std::signal(SIGINT, on_interrupt);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return run_parsed(args);
  } catch (const std::exception &e) {
    std::cout << "❌ Error: " << e.what() << std::endl;
  } catch (...) {
    std::cout << "❌ Error: unknown failure" << std::endl;
  }
  return 1;
}

} // namespace sorrely::cli
