#pragma once

// The blocks of shared memory one side of the large-call route keeps: those it writes and lends to
// the other process (taken for one text, given back once the other side has read it), and those
// the other process lent it, mapped once and found again by their file. Both stay mapped while
// they are used and for a while after, since mapping and first touching memory anew is what a
// large text costs most; blocks idle for kBlockIdle are let go.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gtk/native_route/shared_memory.h"
#include "platform/result.h"

namespace fernwick::platform::native_route {

using BlockClock = std::chrono::steady_clock;
inline constexpr auto kBlockIdle = std::chrono::seconds(30);

// Blocks this side writes. Any thread.
class LentBlocks {
public:
  // `capacity`: the most bytes of blocks held at once.
  explicit LentBlocks(std::size_t capacity) : capacity_(capacity) {}

  // A free block of at least `size` bytes (the smallest that fits, or a new one), now lent out;
  // nothing when holding another would pass the capacity or no block can be made.
  std::shared_ptr<SharedMemory> take(std::size_t size, BlockClock::time_point now);
  // The block is free again.
  void give_back(const std::shared_ptr<SharedMemory> &block, BlockClock::time_point now);
  // Lets go of free blocks idle since before `now - kBlockIdle`.
  void trim(BlockClock::time_point now);
  std::size_t held_bytes() const;

private:
  struct Entry {
    std::shared_ptr<SharedMemory> block;
    bool lent = false;
    BlockClock::time_point used;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t capacity_;
};

// Blocks the other side sent. One thread.
class ReceivedBlocks {
public:
  explicit ReceivedBlocks(std::size_t capacity) : capacity_(capacity) {}

  // The block behind `fd`, at least `needed` bytes long: the mapping made before when there is
  // one, else a new one (SharedMemory::open's checks apply). The least recently used mappings
  // go when the new one would pass the capacity.
  Result<std::shared_ptr<SharedMemory>> open(int fd, std::size_t needed,
                                             BlockClock::time_point now);
  void trim(BlockClock::time_point now);
  std::size_t mapped_bytes() const;

private:
  struct Entry {
    std::shared_ptr<SharedMemory> block;
    BlockClock::time_point used;
  };
  std::map<BlockIdentity, Entry> entries_;
  std::size_t capacity_;
};

} // namespace fernwick::platform::native_route
