/*
 * Feeds libsndfile's output into a string through virtual I/O callbacks, which get the sink back
 * as their user pointer. The sink must therefore outlive the opened handle and stay at the same
 * address.
 */
#include "sorrely/codec/append_sink.h"

#include <cstdio>
#include <utility>

namespace sorrely::codec {

SNDFILE *AppendSink::open_for_writing(SF_INFO &info) {
  return sf_open_virtual(&io_, SFM_WRITE, &info, this);
}

// Empties the buffer but leaves position_ alone, so libsndfile's offsets run on across takes.
std::string AppendSink::take() { return std::exchange(pending_, {}); }

sf_count_t AppendSink::length(void *self) { return static_cast<AppendSink *>(self)->position_; }

sf_count_t AppendSink::seek(sf_count_t offset, int whence, void *self) {
  auto *sink = static_cast<AppendSink *>(self);
  // After 100 bytes, SEEK_SET 100 and SEEK_END 0 both give 100, while SEEK_SET 0 gives -1.
  const bool stays = (whence == SEEK_SET && offset == sink->position_) ||
                     ((whence == SEEK_CUR || whence == SEEK_END) && offset == 0);
  return stays ? sink->position_ : -1;
}

sf_count_t AppendSink::read(void *, sf_count_t, void *) { return 0; }

sf_count_t AppendSink::write(const void *ptr, sf_count_t count, void *self) {
  auto *sink = static_cast<AppendSink *>(self);
  if (count <= 0)
    return 0;
  sink->pending_.append(static_cast<const char *>(ptr), static_cast<std::size_t>(count));
  sink->position_ += count;
  return count;
}

sf_count_t AppendSink::tell(void *self) { return static_cast<AppendSink *>(self)->position_; }

} // namespace sorrely::codec
