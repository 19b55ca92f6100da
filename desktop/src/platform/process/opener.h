#pragma once

// Opening a link or path with the system's default handler (browser, mail, telephony, or the
// application registered for a file).

#include <optional>
#include <string>

namespace fernwick::platform {

// The opener hands the target to a program as one argument, which ends at a NUL character: such
// a target cannot be passed whole and is refused with this text, whoever asks.
inline std::optional<std::string> refuse_unpassable_target(const std::string &target) {
  if (target.find('\0') == std::string::npos)
    return std::nullopt;
  return "Cannot open a url that holds a NUL character";
}

class Opener {
public:
  virtual ~Opener() = default;

  // Hands the target over and returns at once; the opened application runs on its own.
  // Returns an error text when the opener cannot be started.
  virtual std::optional<std::string> open_detached(const std::string &target) = 0;

  // Hands the target over and waits until the opener program has finished handing it over.
  // Returns an error text when it cannot be started or ends with a failure status.
  virtual std::optional<std::string> open_and_wait(const std::string &target) = 0;
};

} // namespace fernwick::platform
