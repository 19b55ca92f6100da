/*
 * Attaches an in-memory sink to a shared logger and lowers its level to debug, then undoes both on
 * destruction, so text() returns what was logged in between.
 */
#pragma once

// Collects what the engine's "config" logger writes while the object lives.

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "sorrely/base/log.h"

namespace sorrely::test_support {

class LogCapture {
public:
  explicit LogCapture(const std::string &logger = "config")
      : logger_(get_logger(logger)),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)),
        old_level_(logger_->level()) {
    // Without a timestamp, output can be compared exactly: a warning "x" is stored as "warning: x"
    // plus a newline.
    sink_->set_pattern("%l: %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto &sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string text() const { return stream_.str(); }

private:
  // Declared before sink_, which keeps a reference to it, so it is built first and destroyed last.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

} // namespace sorrely::test_support
