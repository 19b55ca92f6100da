#pragma once

// The resident memory of this process, for tests and benchmarks that watch how much a request
// makes it grow.

#include <fstream>
#include <string>

namespace tessra::test {

// VmRSS of this process in KiB, or -1 when /proc does not tell.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

} // namespace tessra::test
