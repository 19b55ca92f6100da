#pragma once

// Tests that need a display or a sound server. When the test command started the service
// (scripts/test_services.sh exports TESSRA_DISPLAY_STARTED / TESSRA_PULSE_STARTED) or was told
// that services are required (TESSRA_REQUIRE_SERVICES=1, as scripts/test.sh and CI do), a
// missing or broken service fails the test; otherwise the test is skipped with the reason, so a
// plain `ctest` on a machine without them still runs everything else.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tessra::test {

enum class Service { Display, SoundServer };

inline bool env_is_one(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

inline bool service_required(Service service) {
  if (env_is_one("TESSRA_REQUIRE_SERVICES"))
    return true;
  return env_is_one(service == Service::Display ? "TESSRA_DISPLAY_STARTED"
                                                : "TESSRA_PULSE_STARTED");
}

inline std::string missing_service_note(Service service) {
  std::string note = service == Service::Display ? "display" : "sound server";
  note += service_required(service) ? " required but not usable:"
                                    : " not usable, test skipped (scripts/test.sh provides one):";
  return note;
}

} // namespace tessra::test

// Ends the test for a missing service: a failure when the service is required, a skip
// otherwise. Stream the reason after it:
//   TESSRA_SERVICE_MISSING(Service::Display) << "DISPLAY is not set";
#define TESSRA_SERVICE_MISSING(service)                                                            \
  return GTEST_MESSAGE_AT_(                                                                        \
      __FILE__, __LINE__, ::tessra::test::missing_service_note(service).c_str(),                   \
      ::tessra::test::service_required(service) ? ::testing::TestPartResult::kFatalFailure         \
                                                : ::testing::TestPartResult::kSkip)
