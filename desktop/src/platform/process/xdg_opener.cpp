/*
 * Opens a target by running an external opener program with the target as one argument. Both
 * public methods go through start(), which checks the target before spawning. After that one hands
 * the child to a background reaper and reports only a failure to start, while the other blocks and
 * turns the child's end into its result.
 */
#include "platform/process/xdg_opener.h"

#include <fmt/format.h>

#include "platform/process/process.h"

namespace fernwick::platform {

Result<pid_t> XdgOpener::start(const std::string &target) const {
  if (auto passable = refuse_unpassable_target(target); !passable)
    return Unexpected(std::move(passable).error());
  auto spawned = spawn_process({.argv = {program_, target}});
  if (!spawned)
    return Unexpected(fmt::format("failed to run {}: {}", program_, spawned.error()));
  return spawned;
}

Result<void> XdgOpener::open_detached(const std::string &target) {
  auto started = start(target);
  if (!started)
    return Unexpected(std::move(started).error());
  reap_in_background(*started);
  return {};
}

Result<void> XdgOpener::open_and_wait(const std::string &target) {
  auto started = start(target);
  if (!started)
    return Unexpected(std::move(started).error());
  auto waited = wait_process(*started);
  if (!waited)
    return Unexpected(fmt::format("failed to wait for {}: {}", program_, waited.error()));
  const ExitStatus status = *waited;
  if (status.success())
    return {};
  // The code is an exit status or a signal number depending on this flag: 9 can mean either
  // "exited with status 9" or "killed by signal 9".
  if (status.exited)
    return Unexpected(fmt::format("{} exited with status {}", program_, status.code));
  return Unexpected(fmt::format("{} was killed by signal {}", program_, status.code));
}

std::shared_ptr<Opener> make_default_opener() { return std::make_shared<XdgOpener>(); }

} // namespace fernwick::platform
