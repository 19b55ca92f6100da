// The program's entry: parse, run the command, and map interrupts and errors to exit statuses.

#include <iostream>

#include "interrupt.h"
#include "sorrely/cli/cli.h"

namespace sorrely::cli {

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
  install_interrupt_handler();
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
