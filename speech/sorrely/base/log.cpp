/*
 * Keeps one process-wide registry of named loggers that all write through a single standard error
 * sink. get_logger() finds or creates a logger under the registry's mutex, and setup_logging()
 * changes the level of those that exist and of those still to come. make_separate_logger() borrows
 * the sink but stays out of the list.
 */
#include "log.h"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace sorrely {
namespace {

// "WARNING" rather than spdlog's "warning": the level names of the line format.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg &msg, const std::tm &,
              spdlog::memory_buf_t &dest) override {
    // Indexed by spdlog's level number, so the order must follow its enum: warn is 3 and gives
    // "WARNING".
    static constexpr const char *kNames[] = {"TRACE", "DEBUG",    "INFO", "WARNING",
                                             "ERROR", "CRITICAL", "OFF"};
    const std::string_view name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink =
      std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::off;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;

  Registry() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern(), which compiles the pattern and looks up
    // "%*" at that moment.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%*: %v");
    sink->set_formatter(std::move(formatter));
  }
};

Registry &registry() {
  static Registry r;
  return r;
}

} // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string &name) {
  auto &r = registry();
  const std::string full = name.empty() ? "sorrely" : "sorrely." + name;
  // Held from the search to the insertion, so two threads asking for one name get the same logger.
  std::lock_guard lock(r.mutex);
  for (auto &l : r.loggers) {
    if (l->name() == full)
      return l;
  }
  auto logger = std::make_shared<spdlog::logger>(full, r.sink);
  // A logger created after setup_logging() starts at the level chosen there.
  logger->set_level(r.level);
  r.loggers.push_back(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> make_separate_logger(const std::string &name,
                                                     spdlog::level::level_enum level) {
  // Not added to the list, which is why setup_logging() does not reach it.
  auto logger = std::make_shared<spdlog::logger>(name, registry().sink);
  logger->set_level(level);
  return logger;
}

void setup_logging(spdlog::level::level_enum level) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto &l : r.loggers)
    l->set_level(level);
}

} // namespace sorrely
