#pragma once

// A timing scope for the engine's information log.

#include <chrono>
#include <string>
#include <utility>

namespace sorrely {

// A timing scope: logs "{name}..." when it starts and "{name} completed in {s}s" when the scope
// ends normally (not while an exception unwinds it); both only when verbose. Logger
// "sorrely.utils", information level.
class Timer {
public:
  explicit Timer(std::string name, bool verbose = true);
  ~Timer();
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

private:
  std::string name_;
  bool verbose_;
  int uncaught_at_start_;
  std::chrono::steady_clock::time_point start_;
};

// `auto t = timer("Loading model");`
[[nodiscard]] inline Timer timer(std::string name, bool verbose = true) {
  return Timer(std::move(name), verbose);
}

} // namespace sorrely
