#pragma once

// The messages the commands send to the audio thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fernwick::audio {

enum class OutputRole { Listen, Speak };

// Page texts "listen" / "speak"; empty for any other text, which is compared exactly.
std::optional<OutputRole> parse_output_role(std::string_view text);
// "Listen" / "Speak", as messages show the role.
std::string_view display_name(OutputRole role);

struct StartCapture {
  std::optional<std::string> device;
};

struct StopCapture {};

struct Play {
  std::vector<float> samples; // mono
  std::uint32_t sample_rate = 0;
  OutputRole role = OutputRole::Listen;
  std::optional<std::string> device;
  bool guard = false;
};

using AudioMessage = std::variant<StartCapture, StopCapture, Play>;

} // namespace fernwick::audio
