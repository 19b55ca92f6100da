/*
 * Checks a requested speed against OpenAI's range, brings it into the engine's, and formats it for
 * the answer's header.
 */
#include "sorrely/openai/speed.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sorrely/config/config.h"

namespace sorrely::openai {

std::optional<double> engine_speed(double requested) {
  // NaN compares false with both bounds, so only isfinite refuses it.
  if (!std::isfinite(requested) || requested < OPENAI_MIN_SPEED || requested > OPENAI_MAX_SPEED)
    return std::nullopt;
  return std::clamp(requested, MIN_SPEED, MAX_SPEED);
}

std::string format_speed(double speed) { return fmt::format("{}", speed); }

} // namespace sorrely::openai
