#pragma once

// The number of files (sockets included) the process may hold open.

#include <cstdint>

namespace sorrely::server::http {

struct OpenFileLimit {
  std::uint64_t before = 0; // the soft limit the process started with
  std::uint64_t after = 0;  // the soft limit now
};

// Raises the soft limit on open files as far as the system lets it: to the hard limit, or to the
// largest value below it that the kernel accepts (macOS refuses values above its per-process
// maximum even when the hard limit reads unlimited). A process started with a small soft limit
// (256 for an application opened from the macOS Finder) would otherwise run out of descriptors
// with a few hundred idle connections. Never lowers it.
OpenFileLimit raise_open_file_limit();

} // namespace sorrely::server::http
