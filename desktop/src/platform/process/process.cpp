#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char **environ;

namespace fernwick::platform {
namespace {

// Everything the child needs, prepared before the fork: between fork and exec the child of a
// threaded program may only make system calls (another thread may hold the allocator's lock).
struct ChildPlan {
  std::vector<char *> candidates; // where to look for the program, in order
  char **argv = nullptr;
  char **envp = nullptr;
  int error_fd = -1; // the exec's failure goes back through it; closes by itself on success
  int null_fd = -1;  // for discarded output, or -1
  std::vector<int> pass_fds;
  pid_t parent = 0;
  bool end_with_parent = false;
  int fd_limit = 0; // for marking descriptors where close_range cannot
};

// Moves `fd` to a number at or above `floor` (keeping the original open), close-on-exec.
int lift(int fd, int floor) { return fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, floor); }

[[noreturn]] void fail_in_child(int error_fd, int error) {
  (void)!::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_child(ChildPlan &plan) {
  // Handlers of ours must not run in the child, and ignored signals stay ignored across exec.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &deflt, nullptr);

#if defined(__linux__)
  if (plan.end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request took effect; then nobody would kill us.
    if (::getppid() != plan.parent)
      ::_exit(127);
  }
#endif

  // Lift every descriptor we still need above the numbers the passed ones will take.
  const int floor = 3 + static_cast<int>(plan.pass_fds.size());
  const int error_fd = lift(plan.error_fd, floor);
  if (error_fd < 0)
    ::_exit(127);
  const int null_fd = lift(plan.null_fd, floor);
  if (plan.null_fd >= 0 && null_fd < 0)
    fail_in_child(error_fd, errno);
  for (int &fd : plan.pass_fds) {
    fd = lift(fd, floor);
    if (fd < 0)
      fail_in_child(error_fd, errno);
  }
  if (null_fd >= 0 && (::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0))
    fail_in_child(error_fd, errno);
  for (std::size_t i = 0; i < plan.pass_fds.size(); ++i) {
    if (::dup2(plan.pass_fds[i], 3 + static_cast<int>(i)) < 0)
      fail_in_child(error_fd, errno);
  }
  // Everything above them closes at the exec (the error pipe with it, which tells the parent
  // that the exec succeeded).
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(static_cast<unsigned>(floor), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    for (int fd = floor; fd < plan.fd_limit; ++fd)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp does: try each place, remember a permission problem, report the last reason.
  int error = ENOENT;
  bool denied = false;
  for (char *candidate : plan.candidates) {
    ::execve(candidate, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR))
    error = EACCES;
  fail_in_child(error_fd, error);
}

std::vector<std::string> program_candidates(const std::string &program) {
  if (program.find('/') != std::string::npos)
    return {program};
  const char *path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    // An empty element means the working directory.
    std::string candidate(end > start ? dirs.substr(start, end - start) : std::string_view("."));
    candidate.append(1, '/').append(program);
    out.push_back(std::move(candidate));
    start = end + 1;
  }
  return out;
}

bool holds_nul(const std::vector<std::string> &texts) {
  for (const auto &t : texts) {
    if (t.find('\0') != std::string::npos)
      return true;
  }
  return false;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  out.reserve(texts.size() + 1);
  for (auto &t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

Result<pid_t> spawn_process(const SpawnOptions &options) {
  if (options.argv.empty() || options.argv[0].empty())
    return Unexpected("no program given");
  if (holds_nul(options.argv))
    return Unexpected("an argument holds a NUL character");
  if (options.environment && holds_nul(*options.environment))
    return Unexpected("an environment entry holds a NUL character");

  std::vector<std::string> args = options.argv;
  std::vector<char *> argv = pointers(args);
  std::vector<std::string> env_copy = options.environment.value_or(std::vector<std::string>{});
  std::vector<char *> envp = pointers(env_copy);
  std::vector<std::string> candidates = program_candidates(args[0]);

  ChildPlan plan;
  plan.candidates = pointers(candidates);
  plan.candidates.pop_back();
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;
  plan.pass_fds = options.pass_fds;
  plan.parent = ::getpid();
  plan.end_with_parent = options.end_with_parent;
  rlimit files{};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                      : 1 << 16;

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0)
    return Unexpected(std::string(std::strerror(errno)));
  plan.error_fd = error_pipe[1];
  if (options.discard_output) {
    plan.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (plan.null_fd < 0) {
      const int error = errno;
      ::close(error_pipe[0]);
      ::close(error_pipe[1]);
      return Unexpected(std::string(std::strerror(error)));
    }
  }

  // No signal may reach a handler of ours in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__GLIBC__)
  const pid_t pid = ::_Fork(); // runs no fork handlers of the libraries we carry
#else
  const pid_t pid = ::fork();
#endif
  if (pid == 0)
    run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ::close(error_pipe[1]);
  if (plan.null_fd >= 0)
    ::close(plan.null_fd);
  if (pid < 0) {
    ::close(error_pipe[0]);
    return Unexpected(std::string(std::strerror(fork_error)));
  }

  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got == 0)
    return pid; // the exec closed the pipe

  (void)wait_process(pid);
  return Unexpected(std::string(std::strerror(got == sizeof child_error ? child_error : EIO)));
}

namespace {

ExitStatus exit_status_of(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.code = WTERMSIG(status);
  }
  return out;
}

} // namespace

Result<ExitStatus> wait_process(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Unexpected(std::string(std::strerror(errno)));
  }
  return exit_status_of(status);
}

Result<void> wait_until_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR)
      return Unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait_process(pid);
}

void reap_in_background(pid_t pid) {
  std::thread([pid] { (void)wait_process(pid); }).detach();
}

} // namespace fernwick::platform
