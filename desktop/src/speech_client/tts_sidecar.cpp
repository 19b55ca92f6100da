#include "speech_client/tts_sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

extern char **environ;

namespace fernwick {
namespace fs = std::filesystem;

namespace {

constexpr const char *kSidecarResource = "resources/tessra-tts-server/tessra-tts-server";
constexpr std::string_view kCacheVariable = "SORRELY_CACHE_DIR";

// One write per line so that lines from other threads do not interleave with ours.
void log_line(const std::string &text) { std::cerr << (text + "\n") << std::flush; }

fs::path model_cache_dir(const AppHandle &app) {
  if (const auto data = app.app_data_dir())
    return *data / "sorrely-models";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec)
    tmp = "/tmp";
  return tmp / "tessra-sorrely-models";
}

// The desktop program's environment with the cache directory set (replacing any value the
// program itself was started with).
std::vector<std::string> child_environment(const fs::path &cache_dir) {
  std::vector<std::string> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > kCacheVariable.size() && entry.starts_with(kCacheVariable) &&
        entry[kCacheVariable.size()] == '=')
      continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kCacheVariable) + "=" + cache_dir.string());
  return env;
}

// Starts `exe` with no arguments, the given environment and output discarded. Returns the
// child's pid or the errno of the failure (glibc reports a failed exec here too).
int spawn_discarding_output(const fs::path &exe, std::vector<std::string> &env, pid_t &pid) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return rc;
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The sidecar gets no descriptor of ours beyond the standard three (display and sound-server
  // connections, sockets), an empty signal mask and the default SIGPIPE action, whatever the
  // desktop program's own threads and libraries have set.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (rc == 0)
    rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0)
    rc = posix_spawnattr_setsigdefault(&attr, &pipe_only);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) {
    std::string arg0 = exe.string();
    char *argv[] = {arg0.data(), nullptr};
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (auto &entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

} // namespace

TtsSidecar::TtsSidecar() = default;
TtsSidecar::~TtsSidecar() = default;

void TtsSidecar::store(pid_t pid) {
  std::lock_guard lock(mutex_);
  child_ = pid;
}

std::optional<pid_t> TtsSidecar::kill_and_reap() {
  std::lock_guard lock(mutex_);
  const std::optional<pid_t> child = std::exchange(child_, std::nullopt);
  if (child) {
    ::kill(*child, SIGKILL);
    int status = 0;
    while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return child;
}

std::optional<pid_t> TtsSidecar::pid() const {
  std::lock_guard lock(mutex_);
  return child_;
}

void launch_tts_sidecar(AppHandle &app) {
  const auto resources = app.resource_dir();
  struct stat st {};
  const fs::path exe = resources ? *resources / kSidecarResource : fs::path();
  if (!resources || ::stat(exe.c_str(), &st) != 0) {
    log_line("[tts] sidecar not bundled — on-device TTS off (cloud/browser fallback)");
    return;
  }

  const fs::path cache_dir = model_cache_dir(app);
  std::error_code ignored;
  fs::create_directories(cache_dir, ignored);

  auto env = child_environment(cache_dir);
  pid_t pid = 0;
  if (const int rc = spawn_discarding_output(exe, env, pid); rc != 0) {
    log_line("[tts] sidecar spawn failed: " + std::generic_category().message(rc) +
             " — falling back to cloud/browser TTS");
    return;
  }
  log_line("[tts] sidecar spawned (pid " + std::to_string(pid) + ")");
  app.tts_sidecar().store(pid);
}

void kill_tts_sidecar(AppHandle &app) { app.tts_sidecar().kill_and_reap(); }

} // namespace fernwick
