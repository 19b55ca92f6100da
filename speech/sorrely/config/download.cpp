// Filling a model directory from the hub: download into a sibling temporary folder, then move the
// downloaded entries into place, so that a half-finished download never looks like a model.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "sorrely/config/hub_internal.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;

// Holds an exclusive lock on a folder for the life of the object, so that two processes that
// download into the same parent folder take turns instead of sharing one temporary folder. While
// it waits, it asks `go_on` a few times a second whether to keep waiting (DownloadCancelled
// otherwise).
class FolderLock {
public:
  FolderLock(const fs::path &folder, const std::function<bool()> &go_on) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
      return; // locking is a courtesy; without it the download still works
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
      return;
    get_logger("config")->info("Waiting for another download in {} to finish...", folder.string());
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      if (!go_on()) {
        ::close(fd_);
        fd_ = -1;
        throw hub::DownloadCancelled("The download was interrupted");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0)
      ::close(fd_); // closing releases the lock
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

private:
  int fd_ = -1;
};

// Moves every top-level entry of `from` into `to`, replacing an entry of the same name. Entries of
// `to` that the download did not bring (imported voice styles, other models sharing one cache
// folder) stay where they are.
void replace_entries(const fs::path &from, const fs::path &to) {
  for (const auto &entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    fs::remove_all(target);
    fs::rename(entry.path(), target);
  }
}

fs::path normalised(const fs::path &dir) {
  fs::path p = fs::absolute(dir).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path())
    p = p.parent_path();
  return p;
}

} // namespace

void download_model(const fs::path &model_dir, const std::optional<std::string> &model_name,
                    const hub::HubOptions &options) {
  auto log = get_logger("config");
  const std::string effective_model = model_name.value_or(DEFAULT_MODEL);
  const std::string repo = model_name ? get_model_repo(*model_name) : DEFAULT_MODEL_REPO;
  const std::string revision = get_model_revision(effective_model);
  hub::ensure_client_available();

  const fs::path dir = normalised(model_dir);
  if (dir == dir.root_path())
    throw ValueError("The model directory cannot be the root folder");
  const fs::path temp = dir.parent_path() / ("." + dir.filename().string() + ".tmp");

  using Kind = hub::DownloadEvent::Kind;
  const auto report = [&options](Kind kind) {
    return !options.progress || options.progress(hub::DownloadEvent::of(kind));
  };
  // End goes out however this function leaves, after the temporary folder is dealt with.
  struct EndReport {
    const hub::HubOptions &options;
    bool ok = false;
    ~EndReport() {
      if (!options.progress)
        return;
      try {
        auto end = hub::DownloadEvent::of(Kind::End);
        end.ok = ok;
        options.progress(end);
      } catch (...) {
        // a failing observer must not turn the download's own outcome into a crash
      }
    }
  } end_report{options};
  if (!report(Kind::Begin))
    throw hub::DownloadCancelled("The download was interrupted");

  try {
    fs::create_directories(dir.parent_path());
    FolderLock lock(dir.parent_path(), [&report] { return report(Kind::Waiting); });
    // A leftover of an interrupted run would otherwise mix old files into this download.
    fs::remove_all(temp);
    log->info("Downloading model from {} @ {} to temporary location: {}", repo,
              revision.substr(0, 12), temp.string());
    hub::snapshot_download(repo, revision, temp, options);

    if (fs::exists(dir)) {
      log->info("Replacing model files in existing directory: {}", dir.string());
      replace_entries(temp, dir);
      fs::remove(temp);
    } else {
      fs::rename(temp, dir);
    }
    log->info("Model download completed successfully");
    end_report.ok = true;
  } catch (const std::exception &e) {
    const bool cancelled = dynamic_cast<const hub::DownloadCancelled *>(&e) != nullptr;
    if (cancelled)
      log->info("Model download interrupted");
    else
      log->error("Model download failed: {}", e.what());
    std::error_code ec;
    if (fs::exists(temp, ec)) {
      log->info("Cleaning up temporary files...");
      fs::remove_all(temp, ec);
      if (ec)
        log->warn("Failed to clean up temporary files: {}", ec.message());
    }
    if (cancelled)
      throw;
    throw RuntimeError(fmt::format(
        "Failed to download model from {}. Please check your internet connection and try again. "
        "Error: {}",
        repo, e.what()));
  }
}

} // namespace sorrely
