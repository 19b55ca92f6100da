#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/process/opener.h"

namespace fernwick::platform {

// Runs the desktop's opener program (xdg-open) with the target as its only argument.
class XdgOpener final : public Opener {
public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  Result<void> open_detached(const std::string &target) override;
  Result<void> open_and_wait(const std::string &target) override;

private:
  // Refuses what cannot be passed whole, then starts the opener on the target.
  Result<pid_t> start(const std::string &target) const;

  std::string program_;
};

std::shared_ptr<Opener> make_default_opener();

} // namespace fernwick::platform
