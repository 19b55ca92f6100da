#pragma once

// Memory that the window's process and its web process both map, which carries the texts of
// large calls and answers without WebKit copying them between the processes. A block is a memory
// file (memfd) sealed against shrinking: once mapped, neither process can make the other's
// mapping fault by cutting the file short. Blocks are kept and used again, because on some
// machines the first touch of fresh memory costs far more than copying into it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"

namespace fernwick::platform::native_route {

// The largest block either side maps.
inline constexpr std::size_t kMaxBlockSize = std::size_t(1) << 30;

// The file behind a block (device and inode), which names it the same in both processes.
struct BlockIdentity {
  std::uint64_t device = 0, inode = 0;
  auto operator<=>(const BlockIdentity &) const = default;
};

class SharedMemory {
public:
  // A new block of `size` bytes (at most kMaxBlockSize), mapped for reading and writing.
  static Result<std::shared_ptr<SharedMemory>> create(std::size_t size);
  // A block that another process sent, mapped for reading: `fd` must be a memory file sealed
  // against shrinking, at least `needed` and at most kMaxBlockSize bytes long. The block keeps
  // its own duplicate of `fd`.
  static Result<std::shared_ptr<SharedMemory>> open(int fd, std::size_t needed);
  // The file behind `fd`; all zero when `fd` is not open.
  static BlockIdentity identity_of(int fd);

  ~SharedMemory();
  SharedMemory(const SharedMemory &) = delete;
  SharedMemory &operator=(const SharedMemory &) = delete;

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  const BlockIdentity &identity() const { return identity_; }
  const char *data() const { return data_; }
  // Only blocks made by create() may be written.
  char *writable() const { return writable_ ? data_ : nullptr; }

private:
  SharedMemory(int fd, char *data, std::size_t size, BlockIdentity identity, bool writable)
      : fd_(fd), data_(data), size_(size), identity_(identity), writable_(writable) {}

  int fd_;
  char *data_;
  std::size_t size_;
  BlockIdentity identity_;
  bool writable_;
};

// `length` bytes at `from` copied into a new string whose memory is advised for huge pages: a
// large copy then costs few page faults.
std::string copy_to_new_string(const char *from, std::size_t length);

} // namespace fernwick::platform::native_route
