#include "speech_client/tts_sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/process/process.h"
#include "speech_client/sidecar_port.h"
#include "tessra/build_config.h"
#include "tessra/sidecar_lifeline.h"

extern char **environ;

namespace fernwick::speech_client {
namespace fs = std::filesystem;

namespace {

constexpr const char *kSidecarResource = "resources/tessra-tts-server/tessra-tts-server";
constexpr std::string_view kCacheVariable = "SORRELY_CACHE_DIR";

// One write per line so that lines from other threads do not interleave with ours.
void log_line(const std::string &text) { std::cerr << (text + "\n") << std::flush; }

fs::path model_cache_dir(const SidecarFolders &folders) {
  if (folders.data)
    return *folders.data / "sorrely-models";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec)
    tmp = "/tmp";
  return tmp / "tessra-sorrely-models";
}

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The desktop program's environment with the cache directory and the lifeline set (replacing any
// value the program itself was started with).
std::vector<std::string> child_environment(const fs::path &cache_dir) {
  std::vector<std::string> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (names_variable(entry, kCacheVariable) || names_variable(entry, tessra::kParentPipeVariable))
      continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kCacheVariable) + "=" + cache_dir.string());
  // The lifeline's read end is the child's descriptor 3.
  env.push_back(std::string(tessra::kParentPipeVariable) + "=3");
  return env;
}

} // namespace

TtsSidecar::TtsSidecar() : children_(std::make_shared<Children>()) {}
TtsSidecar::~TtsSidecar() {
  std::lock_guard lock(children_->mutex);
  if (children_->lifeline >= 0)
    ::close(std::exchange(children_->lifeline, -1));
}

void TtsSidecar::store(pid_t pid, int lifeline) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(children_->mutex);
    if (children_->lifeline >= 0)
      ::close(children_->lifeline);
    if (children_->child)
      children_->released.insert(children_->child_serial);
    children_->child = pid;
    serial = ++children_->child_serial;
    children_->lifeline = lifeline;
  }
  std::thread(&TtsSidecar::watch, children_, pid, serial).detach();
}

void TtsSidecar::watch(std::shared_ptr<Children> children, pid_t pid, std::uint64_t serial) {
  // The child stays a zombie until it is reaped below or by kill_and_reap, both under the lock,
  // so its process id cannot meanwhile pass to another process that we would then reap.
  if (!platform::wait_until_ended(pid))
    return;
  std::lock_guard lock(children->mutex);
  if (children->child && children->child_serial == serial) {
    children->child.reset();
    if (children->lifeline >= 0)
      ::close(std::exchange(children->lifeline, -1));
  } else if (children->released.erase(serial) == 0) {
    return; // taken out and reaped by kill_and_reap
  }
  const auto status = platform::wait_process(pid);
  if (!status)
    return;
  log_line(status->exited ? "[tts] sidecar exited with status " + std::to_string(status->code)
                          : "[tts] sidecar ended by signal " + std::to_string(status->code));
}

std::optional<pid_t> TtsSidecar::kill_and_reap() {
  std::lock_guard lock(children_->mutex);
  const std::optional<pid_t> child = std::exchange(children_->child, std::nullopt);
  if (const int lifeline = std::exchange(children_->lifeline, -1); lifeline >= 0)
    ::close(lifeline);
  if (child)
    platform::kill_and_reap(*child);
  return child;
}

std::optional<pid_t> TtsSidecar::pid() const {
  std::lock_guard lock(children_->mutex);
  return children_->child;
}

void launch_tts_sidecar(TtsSidecar &sidecar, const SidecarFolders &folders) {
  const auto &resources = folders.resources;
  struct stat st {};
  const fs::path exe = resources ? *resources / kSidecarResource : fs::path();
  if (!resources || ::stat(exe.c_str(), &st) != 0) {
    log_line("[tts] sidecar not bundled — on-device TTS off (cloud/browser fallback)");
    return;
  }

  const fs::path cache_dir = model_cache_dir(folders);
  std::error_code ignored;
  fs::create_directories(cache_dir, ignored);

  if (!claim_sidecar_port(exe, tessra::kSpeechServerPort, log_line))
    return;

  // No arguments, output discarded; like every child of ours it gets none of our descriptors and
  // a clean signal state, and it dies with this process however this process ends.
  // The parent-death signal is Linux's; the lifeline pipe works on every system, and here it
  // also ends a sidecar that was started from a thread which ended before the program did.
  int lifeline[2] = {-1, -1};
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    log_line("[tts] sidecar spawn failed: " + std::generic_category().message(errno) +
             " — falling back to cloud/browser TTS");
    return;
  }
  auto spawned = platform::spawn_process({.argv = {exe.string()},
                                          .environment = child_environment(cache_dir),
                                          .discard_output = true,
                                          .end_with_parent = true,
                                          .pass_fds = {lifeline[0]}});
  ::close(lifeline[0]);
  if (!spawned) {
    ::close(lifeline[1]);
    log_line("[tts] sidecar spawn failed: " + spawned.error() +
             " — falling back to cloud/browser TTS");
    return;
  }
  const pid_t pid = *spawned;
  log_line("[tts] sidecar spawned (pid " + std::to_string(pid) + ")");
  sidecar.store(pid, lifeline[1]);
}

void kill_tts_sidecar(TtsSidecar &sidecar) { sidecar.kill_and_reap(); }

} // namespace fernwick::speech_client
