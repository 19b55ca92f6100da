#pragma once

// Helpers of the tests that go through the real sound server: shell commands, a null sink of the
// test's own, tones as page WAV text and the power of one frequency.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/tests/test_support.h"
#include "tessra/base64.h"

namespace fernwick::audio::test {

inline constexpr double kTone = 880.0;

// Output of a shell command, or nothing when it could not run or failed.
inline std::optional<std::string> command_output(const char *command) {
  FILE *pipe = popen(command, "r");
  if (!pipe)
    return std::nullopt;
  std::string out;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe))
    out += chunk.data();
  if (pclose(pipe) != 0)
    return std::nullopt;
  return out;
}

inline std::string tone_wav_text(double seconds, std::uint32_t rate) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(
        16000.0 * std::sin(2.0 * std::numbers::pi * kTone * static_cast<double>(i) / rate));
  }
  return tessra::base64_encode(make_wav({1, 1, rate, 16}, i16_bytes(samples)));
}

// Power of one frequency in the samples (Goertzel), normalised by the length.
inline double power_at(const std::vector<float> &x, double frequency, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return p / static_cast<double>(x.size() * x.size());
}

// A null sink loaded for the life of the test (or until unloaded), named after the test process;
// with a description, that is the name the device list shows (no white space in it).
class PrivateNullSink {
public:
  explicit PrivateNullSink(const std::string &label = "loopback",
                           const std::string &description = {})
      : name_("fernwick_" + label + "_" + std::to_string(getpid())) {
    std::string command = "pactl load-module module-null-sink sink_name=" + name_;
    if (!description.empty())
      command += " sink_properties=device.description=" + description;
    const auto module = command_output((command + " 2>/dev/null").c_str());
    if (module)
      module_ = module->substr(0, module->find_first_of("\r\n"));
  }
  ~PrivateNullSink() { unload(); }
  PrivateNullSink(const PrivateNullSink &) = delete;
  PrivateNullSink &operator=(const PrivateNullSink &) = delete;

  void unload() {
    if (!module_.empty())
      (void)command_output(("pactl unload-module " + module_).c_str());
    module_.clear();
  }
  bool loaded() const { return !module_.empty(); }
  const std::string &name() const { return name_; }

private:
  std::string name_;
  std::string module_;
};

// Whether a PulseAudio daemon answers (scripts/test_services.sh starts one for the tests).
inline bool sound_server_reachable() {
  return command_output("pactl info >/dev/null 2>&1").has_value();
}

} // namespace fernwick::audio::test
