#pragma once

// A byte sink for libsndfile that only appends: what it has written can be taken away at any
// time and sent, so it never goes back. Seeks to where it already is are answered (libsndfile
// asks for its position that way); any other seek fails, and an encoder that would rewrite a
// header at close (MP3's info tag) leaves it as first written.

#include <string>

#include <sndfile.h>

namespace sorrely::codec {

class AppendSink {
public:
  // Opens the sink for writing with `info`; null on failure (sf_strerror(nullptr) says why).
  SNDFILE *open_for_writing(SF_INFO &info);
  // The bytes written since the last take.
  std::string take();

private:
  static sf_count_t length(void *self);
  static sf_count_t seek(sf_count_t offset, int whence, void *self);
  static sf_count_t read(void *ptr, sf_count_t count, void *self);
  static sf_count_t write(const void *ptr, sf_count_t count, void *self);
  static sf_count_t tell(void *self);

  SF_VIRTUAL_IO io_{&length, &seek, &read, &write, &tell};
  std::string pending_;
  sf_count_t position_ = 0; // bytes written in all
};

} // namespace sorrely::codec
