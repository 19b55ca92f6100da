#pragma once

// OpenAI's speed (0.25 to 4, 1 the normal pace) in the profile: the engine speaks from 0.7 to
// 2.0, so a speed outside that is clamped to the nearest end of it, and the answer names the
// speed applied in kAppliedSpeedHeader.

#include <optional>
#include <string>
#include <string_view>

namespace sorrely::openai {

inline constexpr double OPENAI_MIN_SPEED = 0.25;
inline constexpr double OPENAI_MAX_SPEED = 4.0;
inline constexpr std::string_view kAppliedSpeedHeader = "X-Speed-Applied";

// The engine's speed for an OpenAI speed; nothing when the value is outside OpenAI's range or
// not a finite number (the route refuses it, as OpenAI does).
std::optional<double> engine_speed(double requested);

// A speed as the header shows it: the shortest decimal that reads back as the same number
// ("0.7", "1.5", "2").
std::string format_speed(double speed);

} // namespace sorrely::openai
