#include "sorrely/core/timer.h"

#include <exception>

#include "sorrely/base/log.h"

namespace sorrely {

Timer::Timer(std::string name, bool verbose)
    : name_(std::move(name)), verbose_(verbose), uncaught_at_start_(std::uncaught_exceptions()),
      start_(std::chrono::steady_clock::now()) {
  if (verbose_)
    get_logger("utils")->info("{}...", name_);
}

Timer::~Timer() {
  // Unwinding because the timed work failed: no completion line.
  if (!verbose_ || std::uncaught_exceptions() > uncaught_at_start_)
    return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  try {
    get_logger("utils")->info("{} completed in {:.2f}s", name_, elapsed.count());
  } catch (...) {
    // Logging must not escape a destructor.
  }
}

} // namespace sorrely
