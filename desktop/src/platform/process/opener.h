#pragma once

// Opening a link or path with the system's default handler (browser, mail, telephony, or the
// application registered for a file).

#include <string>

#include "platform/result.h"

namespace fernwick::platform {

// The opener hands the target to a program as one argument, which ends at a NUL character: such
// a target cannot be passed whole and is refused with this text, whoever asks.
inline Result<void> refuse_unpassable_target(const std::string &target) {
  if (target.find('\0') == std::string::npos)
    return {};
  return Unexpected("Cannot open a url that holds a NUL character");
}

class Opener {
public:
  virtual ~Opener() = default;

  // Hands the target over and returns at once; the opened application runs on its own.
  // The error text when the opener cannot be started.
  virtual Result<void> open_detached(const std::string &target) = 0;

  // Hands the target over and waits until the opener program has finished handing it over.
  // The error text when it cannot be started or ends with a failure status.
  virtual Result<void> open_and_wait(const std::string &target) = 0;
};

} // namespace fernwick::platform
