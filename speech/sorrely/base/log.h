#pragma once

// Named loggers under one top logger "sorrely". They are silent until a program calls
// setup_logging(); then each line reads "{LEVEL}: {message}" on standard error.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace sorrely {

// The logger "sorrely.{name}" ("sorrely" for an empty name). Safe from any thread.
std::shared_ptr<spdlog::logger> get_logger(const std::string &name = "");

// Sends every sorrely logger to standard error at the given level and above.
void setup_logging(spdlog::level::level_enum level);

// A logger outside the "sorrely" tree (the HTTP server's own log): the same line format on
// standard error, at `level`; setup_logging leaves it alone.
std::shared_ptr<spdlog::logger> make_separate_logger(const std::string &name,
                                                     spdlog::level::level_enum level);

} // namespace sorrely
