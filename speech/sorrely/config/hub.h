#pragma once

// Model download: a client for the model hub's HTTP API (libcurl) and the step that fills a
// model directory from it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorrely {

namespace hub {

// Where the hub is and who asks. from_env() reads HF_ENDPOINT (default "https://huggingface.co")
// and the token from HF_TOKEN, else HUGGING_FACE_HUB_TOKEN. The token travels only in an
// Authorization header to the endpoint's own host and is never logged.
struct HubOptions {
  std::string endpoint = "https://huggingface.co";
  std::optional<std::string> token;
  long connect_timeout_seconds = 30;
  static HubOptions from_env();
};

// The repository's file paths at `revision` (relative, '/'-separated). Throws RuntimeError on a
// network, authorisation or missing-revision failure, and on a file path that would leave the
// destination folder (absolute, or with a ".." component).
std::vector<std::string> list_repo_files(const std::string &repo_id, const std::string &revision,
                                         const HubOptions &options = HubOptions::from_env());

// Downloads every file of the repository at `revision` into local_dir in the repository's own
// layout (following redirects). Throws RuntimeError on any failure; files written so far stay.
void snapshot_download(const std::string &repo_id, const std::string &revision,
                       const std::filesystem::path &local_dir,
                       const HubOptions &options = HubOptions::from_env());

} // namespace hub

// Fills model_dir with the model's files: the repository of model_name (DEFAULT_MODEL_REPO when
// absent) at get_model_revision(model_name or DEFAULT_MODEL), fetched into the sibling folder
// ".{name}.tmp" and then moved into place. Content of model_dir that the download does not bring
// (such as imported voice styles) is kept. On failure the temporary folder is removed, model_dir
// is left as it was, and RuntimeError "Failed to download model from {repo}. ..." is thrown.
void download_model(const std::filesystem::path &model_dir,
                    const std::optional<std::string> &model_name = std::nullopt,
                    const hub::HubOptions &options = hub::HubOptions::from_env());

} // namespace sorrely
