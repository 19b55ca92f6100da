// OpenAI's speed range brought into the engine's.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sorrely/openai/speed.h"

namespace sorrely::openai {
namespace {

TEST(ProfileSpeed, ClampedIntoTheEnginesRangeAndShownAsApplied) {
  struct Case {
    double requested;
    std::optional<double> applied;
    const char *shown;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0.25, 0.7, "0.7"},
      {0.5, 0.7, "0.7"},
      {0.7, 0.7, "0.7"},
      {1.0, 1.0, "1"},
      {1.25, 1.25, "1.25"},
      {2.0, 2.0, "2"},
      {3.5, 2.0, "2"},
      {4.0, 2.0, "2"},
      {0.2499, std::nullopt, ""},
      {4.0001, std::nullopt, ""},
      {0, std::nullopt, ""},
      {-1, std::nullopt, ""},
      {inf, std::nullopt, ""},
      {nan, std::nullopt, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.requested);
    // Exact equality of doubles works here, because clamp returns one of its arguments and does no
    // arithmetic.
    EXPECT_EQ(engine_speed(c.requested), c.applied);
    // A refused speed has no value to format, so the empty text in those rows is not compared.
    if (c.applied) {
      EXPECT_EQ(format_speed(*c.applied), c.shown);
    }
  }
}

} // namespace
} // namespace sorrely::openai
