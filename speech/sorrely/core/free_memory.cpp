#include "sorrely/core/free_memory.h"

#include <cstdint>
#include <cstdlib> // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sorrely {

void use_one_heap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_unused_stack() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
    return;
  void *low = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known)
    return;
  // Everything below this frame is free once this function has returned, but while it runs its
  // own locals and the system call's frame sit just under it: a margin stays.
  constexpr std::uintptr_t kMargin = 16 * 1024;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto begin = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  if (here < begin + kMargin)
    return;
  const std::uintptr_t end = (here - kMargin) & ~(page - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

} // namespace sorrely
