#pragma once

// Starting helper programs without a shell: the argument list goes to the program unchanged, so
// no text from a page can turn into extra commands or options of a shell.

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

namespace fernwick::platform {

struct SpawnError {
  std::string message;  // the operating system's description, e.g. "No such file or directory"
};

// Starts argv[0] (looked up on PATH when it has no slash) with the given arguments, inheriting
// the environment, standard streams and working directory. Returns the child's process id.
std::variant<pid_t, SpawnError> spawn_process(const std::vector<std::string>& argv);

// The way a child ended, as wait_process reports it.
struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by a signal
  int code = 0;         // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

// Waits for the child to end and reaps it; retries when interrupted by a signal.
std::variant<ExitStatus, SpawnError> wait_process(pid_t pid);

// Reaps the child on a detached helper thread so that it leaves no zombie behind, without
// making the caller wait for it.
void reap_in_background(pid_t pid);

}  // namespace fernwick::platform
