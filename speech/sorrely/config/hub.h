#pragma once

// Model download: a client for the model hub's HTTP API (libcurl) and the step that fills a
// model directory from it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorrely/base/errors.h"

namespace sorrely {

namespace hub {

// What a download is doing, reported to the caller's ProgressCallback. download_model reports
// Begin first and End last (after the temporary folder is gone or moved into place, on success
// and failure alike); in between, Waiting while another process downloads into the same folder,
// Listing while the file list arrives, and per file FileProgress (from 0 bytes on, repeatedly)
// and then FileDone.
struct DownloadEvent {
  enum class Kind { Begin, Waiting, Listing, FileProgress, FileDone, End };
  Kind kind = Kind::Begin;
  std::string file;           // the repository path (FileProgress, FileDone)
  std::size_t file_index = 0; // 0-based (FileProgress, FileDone)
  std::size_t file_count = 0; // files in the listing (FileProgress, FileDone)
  std::uint64_t bytes_done = 0;
  // The file's size as the hub announced it; absent when it did not (FileDone: the bytes done).
  std::optional<std::uint64_t> bytes_total;
  bool ok = false; // End: whether the model is in place

  static DownloadEvent of(Kind kind) {
    DownloadEvent e;
    e.kind = kind;
    return e;
  }
};

// Called on the downloading thread, often (many times a second while bytes arrive, and about
// once a second while they do not). Returning false stops the download at the next chance; it
// then ends with DownloadCancelled. The value returned for End is ignored.
using ProgressCallback = std::function<bool(const DownloadEvent &)>;

// The download was stopped by its ProgressCallback.
class DownloadCancelled : public Error {
public:
  using Error::Error;
};

// Where the hub is and who asks. from_env() reads HF_ENDPOINT (default "https://huggingface.co")
// and the token from HF_TOKEN, else HUGGING_FACE_HUB_TOKEN. The token travels only in an
// Authorization header to the endpoint's own host and is never logged.
struct HubOptions {
  std::string endpoint = "https://huggingface.co";
  std::optional<std::string> token;
  long connect_timeout_seconds = 30;
  ProgressCallback progress; // empty: nothing is reported
  static HubOptions from_env();
};

// The repository's file paths at `revision` (relative, '/'-separated). Throws RuntimeError on a
// network, authorisation or missing-revision failure, and on a file path that would leave the
// destination folder (absolute, or with a ".." component).
std::vector<std::string> list_repo_files(const std::string &repo_id, const std::string &revision,
                                         const HubOptions &options = HubOptions::from_env());

// Downloads every file of the repository at `revision` into local_dir in the repository's own
// layout (following redirects). Throws RuntimeError on any failure (DownloadCancelled when
// options.progress stopped it); files written so far stay.
void snapshot_download(const std::string &repo_id, const std::string &revision,
                       const std::filesystem::path &local_dir,
                       const HubOptions &options = HubOptions::from_env());

} // namespace hub

// Fills model_dir with the model's files: the repository of model_name (DEFAULT_MODEL_REPO when
// absent) at get_model_revision(model_name or DEFAULT_MODEL), fetched into the sibling folder
// ".{name}.tmp" and then moved into place. Content of model_dir that the download does not bring
// (such as imported voice styles) is kept. On failure the temporary folder is removed, model_dir
// is left as it was, and RuntimeError "Failed to download model from {repo}. ..." is thrown
// (DownloadCancelled, with the same guarantees, when options.progress stopped it).
void download_model(const std::filesystem::path &model_dir,
                    const std::optional<std::string> &model_name = std::nullopt,
                    const hub::HubOptions &options = hub::HubOptions::from_env());

} // namespace sorrely
