#pragma once

// Starting helper programs without a shell: the argument list goes to the program unchanged, so
// no text from a page can turn into extra commands or options of a shell.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fernwick::platform {

struct SpawnOptions {
  // argv[0] is looked up on PATH when it has no slash.
  std::vector<std::string> argv = {};
  // The child's whole environment; the program's own when empty.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Standard output and standard error go to the null device instead of ours.
  bool discard_output = false;
  // The child is killed (SIGKILL) as soon as this process ends, however it ends (Linux).
  bool end_with_parent = false;
  // Descriptors of ours handed to the child as its descriptors 3, 4, ... in this order.
  std::vector<int> pass_fds = {};
};

// Starts a program. Every child gets our standard input, working directory and (unless
// discarded) standard output and error, and nothing else of ours: no other descriptor (the
// display and sound-server connections, sockets, pipes) beyond `pass_fds`, an empty signal mask
// and every signal at its default action. An argument or environment entry that holds a NUL
// character cannot be passed whole and is refused. Returns the child's process id, or the
// operating system's description of the failure ("No such file or directory").
Result<pid_t> spawn_process(const SpawnOptions &options);

// The way a child ended, as wait_process reports it.
struct ExitStatus {
  bool exited = false; // ended through exit(); otherwise killed by a signal
  int code = 0;        // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

// Waits for the child to end and reaps it; retries when interrupted by a signal.
Result<ExitStatus> wait_process(pid_t pid);

// Blocks until the child has ended, without reaping it: it stays a zombie, so its process id
// cannot pass to another process before whoever reaps it has done so. Retries when interrupted
// by a signal; an error when it is not a child of ours (already reaped, for instance).
Result<void> wait_until_ended(pid_t pid);

// Kills the child with SIGKILL and reaps it; a child that has already ended is only reaped.
void kill_and_reap(pid_t pid);

// Reaps the child on a detached helper thread so that it leaves no zombie behind, without
// making the caller wait for it.
void reap_in_background(pid_t pid);

} // namespace fernwick::platform
