/*
 * Adds the newline before the single write, then flushes so the line appears promptly.
 */
#include "audio/log_sink.h"

#include <cstdio>

namespace fernwick::audio {

LogSink stderr_log_sink() {
  return [](const std::string &line) {
    std::string text = line;
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

} // namespace fernwick::audio
