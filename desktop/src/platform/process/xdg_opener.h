#pragma once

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
  std::string program_;
};

std::shared_ptr<Opener> make_default_opener();

} // namespace fernwick::platform
