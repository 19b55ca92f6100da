#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessra/base64.h"

namespace fernwick::test {

// The 16-bit samples of one frame; fails the test when the frame is not 8000 bytes of base64.
inline std::vector<std::int16_t> frame_samples(const std::string &frame) {
  const auto decoded = tessra::base64_decode(frame);
  EXPECT_TRUE(decoded) << decoded.error();
  const auto bytes = decoded.value_or(std::vector<std::uint8_t>{});
  EXPECT_EQ(bytes.size(), 8000u);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

} // namespace fernwick::test
