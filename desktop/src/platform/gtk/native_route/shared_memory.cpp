/*
 * Makes and maps the memory files that carry texts between the two processes. The sender gets a
 * writable block from create and passes on its descriptor; the receiver's open checks that
 * descriptor and maps the file read-only. Each SharedMemory owns one descriptor and one mapping,
 * released together with the last shared_ptr.
 */
#include "platform/gtk/native_route/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fernwick::platform::native_route {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

BlockIdentity identity_of_stat(const struct stat &st) {
  return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

} // namespace

Result<std::shared_ptr<SharedMemory>> SharedMemory::create(std::size_t size) {
  if (size == 0 || size > kMaxBlockSize)
    return Unexpected("block size out of range");
  const int fd = memfd_create("fernwick-bridge", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return Unexpected(errno_text("memfd_create"));
  struct stat st {};
  // The new file is empty, so it gets its size before the seal. Growing stays possible, which is
  // why ReceivedBlocks compares sizes again.
  if (ftruncate(fd, off_t(size)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0 ||
      fstat(fd, &st) != 0) {
    // The text is built before close, which could change errno.
    auto error = errno_text("shared block");
    close(fd);
    return Unexpected(std::move(error));
  }
  void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    auto error = errno_text("mmap");
    close(fd);
    return Unexpected(std::move(error));
  }
  return std::shared_ptr<SharedMemory>(
      new SharedMemory(fd, static_cast<char *>(data), size, identity_of_stat(st), true));
}

Result<std::shared_ptr<SharedMemory>> SharedMemory::open(int fd, std::size_t needed) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0)
    return Unexpected("not an open file");
  if (!S_ISREG(st.st_mode))
    return Unexpected("not a memory file");
  // Only memory files carry seals; without the one against shrinking the sender could cut the
  // file short under the mapping.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK))
    return Unexpected("not sealed against shrinking");
  if (st.st_size < 0 || std::uint64_t(st.st_size) < needed ||
      std::uint64_t(st.st_size) > kMaxBlockSize || st.st_size == 0)
    return Unexpected("block size out of range");
  const std::size_t size = std::size_t(st.st_size);
  // The caller closes its own fd, so the block needs a duplicate; 3 as the minimum keeps it off
  // the standard streams.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0)
    return Unexpected(errno_text("dup"));
  // The whole file is mapped, not just the needed bytes, so a longer text in the same block can
  // use this mapping too. MAP_SHARED lets the sender's later writes show through.
  void *data = mmap(nullptr, size, PROT_READ, MAP_SHARED, own, 0);
  if (data == MAP_FAILED) {
    auto error = errno_text("mmap");
    close(own);
    return Unexpected(std::move(error));
  }
  return std::shared_ptr<SharedMemory>(
      new SharedMemory(own, static_cast<char *>(data), size, identity_of_stat(st), false));
}

BlockIdentity SharedMemory::identity_of(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0)
    return {};
  return identity_of_stat(st);
}

SharedMemory::~SharedMemory() {
  munmap(data_, size_);
  close(fd_);
}

std::string copy_to_new_string(const char *from, std::size_t length) {
  std::string out;
  // Reserving sets the final address without writing the text, and append then has no need to
  // reallocate.
  out.reserve(length);
  // From 4 MiB on, at least one whole aligned huge page lies inside the buffer.
  if (length >= 2 * kHugePage) {
    // Advised before the first write, so that the copy faults once per huge page.
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    // Start rounds up and end rounds down, so only pages wholly inside the buffer are advised: 5
    // MiB starting 1 MiB past a boundary gives the 4 MiB between offsets 2 and 6. The result of
    // madvise is ignored, since the copy works without it.
    const auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const auto last = (begin + length) & ~(kHugePage - 1);
    if (last > first)
      madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
  }
  out.append(from, length);
  return out;
}

} // namespace fernwick::platform::native_route
