#include "sorrely/core/free_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorrely::test_support {
namespace {

constexpr std::size_t kDeepBytes = 512 * 1024;

// Where the deep frame's scratch lay.
struct Scratch {
  std::uintptr_t begin = 0;
  std::size_t size = 0;
};

// A frame as deep as a kernel's scratch; its pages are resident when it returns.
[[gnu::noinline]] Scratch go_deep() {
  volatile char scratch[kDeepBytes];
  for (std::size_t i = 0; i < kDeepBytes; i += 512)
    scratch[i] = static_cast<char>(i);
  return {reinterpret_cast<std::uintptr_t>(&scratch[0]), kDeepBytes};
}

// How many pages of [begin, begin + size) are resident, whole pages only.
std::size_t resident_pages(std::uintptr_t begin, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first)
    return 0;
  std::vector<unsigned char> in_core((last - first) / page);
  if (::mincore(reinterpret_cast<void *>(first), last - first, in_core.data()) != 0)
    return static_cast<std::size_t>(-1);
  std::size_t n = 0;
  for (const unsigned char c : in_core)
    n += c & 1;
  return n;
}

TEST(FreeMemory, ReturningTheUnusedStackDropsTheDeepPagesAndKeepsTheCallersValues) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only the GNU C library tells a thread's stack";
#else
  std::size_t before = 0, after = 0;
  bool values_kept = false;
  std::thread([&] {
    // Volatile, so that the compiler reads them back from the stack rather than knowing them.
    volatile std::uint32_t mine[256];
    for (std::size_t i = 0; i < std::size(mine); ++i)
      mine[i] = static_cast<std::uint32_t>(i * 2654435761u);
    const Scratch deep = go_deep();
    // The lowest three quarters of the scratch lie well below this frame and its margin.
    before = resident_pages(deep.begin, deep.size * 3 / 4);
    return_unused_stack();
    after = resident_pages(deep.begin, deep.size * 3 / 4);
    values_kept = true;
    for (std::size_t i = 0; i < std::size(mine); ++i)
      values_kept = values_kept && mine[i] == static_cast<std::uint32_t>(i * 2654435761u);
  }).join();
  EXPECT_GT(before, 64u);
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(values_kept);
#endif
}

} // namespace
} // namespace sorrely::test_support
