/*
 * Keeps two pools of shared memory blocks, so that a text usually reuses a mapping instead of
 * making one. On the lending side, take picks or creates a block and marks it lent, and give_back
 * clears the mark; the mutex guards each step. On the receiving side, open looks a block up by the
 * identity of its file and maps it only when that fails. Both sides stamp a block on use, and trim
 * drops those idle too long.
 */
#include "platform/gtk/native_route/blocks.h"

#include <algorithm>

namespace fernwick::platform::native_route {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 20;

} // namespace

std::shared_ptr<SharedMemory> LentBlocks::take(std::size_t size, BlockClock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry *best = nullptr;
  std::size_t held = 0;
  for (auto &entry : entries_) {
    held += entry.block->size();
    if (!entry.lent && entry.block->size() >= size &&
        (!best || entry.block->size() < best->block->size()))
      best = &entry;
  }
  // The free blocks left at this point are all smaller than size, so dropping them loses nothing
  // this call could use. Lent ones stay, as their text may still be being read. A size of 1.5 MiB
  // gives rounded = 2 MiB.
  if (!best) {
    // Rounded up, so that texts of about the same size share a block.
    const std::size_t rounded = std::max(kGrain, (size + kGrain - 1) / kGrain * kGrain);
    // Free blocks that are too small go first to make room.
    for (auto it = entries_.begin(); it != entries_.end() && held + rounded > capacity_;) {
      if (!it->lent) {
        held -= it->block->size();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (held + rounded > capacity_ || rounded > kMaxBlockSize)
      return nullptr;
    auto made = SharedMemory::create(rounded);
    if (!made)
      return nullptr;
    entries_.push_back({std::move(*made), false, now});
    // Taken after push_back, which may move the entries.
    best = &entries_.back();
  }
  best->lent = true;
  best->used = now;
  return best->block;
}

void LentBlocks::give_back(const std::shared_ptr<SharedMemory> &block, BlockClock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto &entry : entries_) {
    if (entry.block == block) {
      entry.lent = false;
      entry.used = now;
    }
  }
}

void LentBlocks::trim(BlockClock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_,
                [&](const Entry &entry) { return !entry.lent && now - entry.used >= kBlockIdle; });
}

std::size_t LentBlocks::held_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t held = 0;
  for (const auto &entry : entries_)
    held += entry.block->size();
  return held;
}

Result<std::shared_ptr<SharedMemory>> ReceivedBlocks::open(int fd, std::size_t needed,
                                                           BlockClock::time_point now) {
  const BlockIdentity identity = SharedMemory::identity_of(fd);
  auto found = entries_.find(identity);
  if (found != entries_.end() && found->second.block->size() >= needed) {
    // Still the same file, as long as this mapping holds it open; a size beyond the mapping's
    // would need a new one.
    found->second.used = now;
    return found->second.block;
  }
  auto opened = SharedMemory::open(fd, needed);
  if (!opened)
    return opened;
  // The outgrown mapping goes only once its successor is open, and before the sum, so that the
  // file is not counted twice.
  if (found != entries_.end())
    entries_.erase(found);
  std::size_t mapped = (*opened)->size();
  for (const auto &[id, entry] : entries_)
    mapped += entry.block->size();
  // With a capacity of 1024 MiB, 600 and 300 held and 400 arriving, mapped starts at 1300;
  // dropping the older 600 leaves 700. A caller that still holds an evicted block keeps its
  // mapping alive.
  while (mapped > capacity_ && !entries_.empty()) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
          return a.second.used < b.second.used;
        });
    mapped -= oldest->second.block->size();
    entries_.erase(oldest);
  }
  if (mapped > capacity_)
    return Unexpected("block larger than the mapping capacity");
  entries_[(*opened)->identity()] = {*opened, now};
  return opened;
}

void ReceivedBlocks::trim(BlockClock::time_point now) {
  std::erase_if(entries_, [&](const auto &entry) { return now - entry.second.used >= kBlockIdle; });
}

std::size_t ReceivedBlocks::mapped_bytes() const {
  std::size_t mapped = 0;
  for (const auto &[id, entry] : entries_)
    mapped += entry.block->size();
  return mapped;
}

} // namespace fernwick::platform::native_route
