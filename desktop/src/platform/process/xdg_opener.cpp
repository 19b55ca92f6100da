#include "platform/process/xdg_opener.h"

#include <variant>

#include <fmt/format.h>

#include "platform/process/process.h"

namespace fernwick::platform {

std::optional<std::string> XdgOpener::open_detached(const std::string &target) {
  if (auto refused = refuse_unpassable_target(target))
    return refused;
  auto spawned = spawn_process({.argv = {program_, target}});
  if (auto *err = std::get_if<SpawnError>(&spawned)) {
    return fmt::format("failed to run {}: {}", program_, err->message);
  }
  reap_in_background(std::get<pid_t>(spawned));
  return std::nullopt;
}

std::optional<std::string> XdgOpener::open_and_wait(const std::string &target) {
  if (auto refused = refuse_unpassable_target(target))
    return refused;
  auto spawned = spawn_process({.argv = {program_, target}});
  if (auto *err = std::get_if<SpawnError>(&spawned)) {
    return fmt::format("failed to run {}: {}", program_, err->message);
  }
  auto waited = wait_process(std::get<pid_t>(spawned));
  if (auto *err = std::get_if<SpawnError>(&waited)) {
    return fmt::format("failed to wait for {}: {}", program_, err->message);
  }
  const auto status = std::get<ExitStatus>(waited);
  if (status.success())
    return std::nullopt;
  if (status.exited)
    return fmt::format("{} exited with status {}", program_, status.code);
  return fmt::format("{} was killed by signal {}", program_, status.code);
}

std::shared_ptr<Opener> make_default_opener() { return std::make_shared<XdgOpener>(); }

} // namespace fernwick::platform
