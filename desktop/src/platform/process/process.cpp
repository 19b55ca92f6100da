#include "platform/process/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace fernwick::platform {

std::variant<pid_t, SpawnError> spawn_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return SpawnError{"no program given"};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp reports a missing or non-executable program as its return value (glibc uses
  // vfork/clone with an error pipe), so the caller gets the real reason instead of exit 127.
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return SpawnError{std::strerror(rc)};
  return pid;
}

std::variant<ExitStatus, SpawnError> wait_process(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SpawnError{std::strerror(errno)};
  }
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.code = WTERMSIG(status);
  }
  return out;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] { (void)wait_process(pid); }).detach();
}

}  // namespace fernwick::platform
