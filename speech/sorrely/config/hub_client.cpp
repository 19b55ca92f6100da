// Client for the model hub's HTTP API: the file listing of a repository at a revision
// ("/api/models/{repo}/revision/{rev}") and the files themselves ("/{repo}/resolve/{rev}/{path}",
// which usually redirects to a content server).

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "sorrely/config/hub_internal.h"
#include "tessra/json_input.h"

namespace sorrely::hub {
namespace {

namespace fs = std::filesystem;

// A variable set to an empty string counts as unset, so `HF_TOKEN=""` sends no token and lets the
// next source be tried. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> env_non_empty(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return std::nullopt;
  return std::string(v);
}

// Percent-encodes everything but unreserved characters (and '/' when keep_slash).
std::string quote(const std::string &text, bool keep_slash) {
  std::string out;
  // The unsigned type matters: bytes above 0x7F would be negative as plain char, which
  // std::isalnum does not accept and which would not format as two hex digits. "F 1+x.json"
  // becomes "F%201%2Bx.json".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Repository ids as the hub accepts them: "name" or "owner/name" of word characters, '-' and '.'.
// Anything else (a '?', '#', "..") would change what the URL asks for.
void check_repo_id(const std::string &repo_id) {
  // The pattern allows dots, so "../sorrely-3" matches it and is stopped by the separate search
  // for "..". Built once, since compiling a std::regex is slow.
  static const std::regex pattern(R"(^([A-Za-z0-9_.\-]+/)?[A-Za-z0-9_.\-]+$)");
  if (!std::regex_match(repo_id, pattern) || repo_id.find("..") != std::string::npos ||
      repo_id.find("--") != std::string::npos || repo_id.size() > 96) {
    throw RuntimeError(fmt::format("Invalid repository id: '{}'", repo_id));
  }
}

// Lets a unique_ptr own the handle, so that every throw in get() still releases it.
struct CurlDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct Response {
  long status = 0;
  std::string effective_url;
};

using Sink = size_t (*)(char *, size_t, size_t, void *);

// Hands a transfer's byte counts to the caller's progress callback. libcurl is C: nothing may
// unwind through it, so a callback's exception is kept and rethrown after the transfer.
struct TransferProgress {
  TransferProgress(const ProgressCallback &callback, DownloadEvent event)
      : callback(callback), event(std::move(event)) {}

  // Held by reference: the callback, and so the HubOptions it lives in, must outlive this object.
  const ProgressCallback &callback;
  DownloadEvent event; // kind, file and position; the byte counts are filled in per call
  bool cancelled = false;
  std::exception_ptr error;

  // False when the callback asks to stop (or failed).
  bool report() {
    try {
      // If the callback throws, the assignment does not happen and `cancelled` stays as it was;
      // `error` alone then marks the stop.
      cancelled = !callback(event);
    } catch (...) {
      error = std::current_exception();
    }
    return !cancelled && !error;
  }
};

// Runs inside curl_easy_perform, with `data` being the TransferProgress that get() registered.
int on_transfer_progress(void *data, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto *progress = static_cast<TransferProgress *>(data);
  progress->event.bytes_done = static_cast<std::uint64_t>(std::max<curl_off_t>(now, 0));
  // libcurl gives a total of 0 while the size is unknown, which is passed on as no value and not
  // as a file of zero bytes.
  progress->event.bytes_total =
      total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt;
  return progress->report() ? 0 : 1; // non-zero aborts the transfer
}

// Gives a stop the same message whether it comes before, during or after a transfer.
DownloadCancelled cancelled_error() { return DownloadCancelled("The download was interrupted"); }

// One GET with redirects followed. The token goes out as an Authorization header, which libcurl
// drops when a redirect leads to another host, port or scheme. With `progress`, its callback sees
// the byte counts and may stop the transfer (DownloadCancelled).
Response get(const std::string &url, const HubOptions &options, Sink sink, void *sink_data,
             TransferProgress *progress = nullptr) {
  // Global initialisation has to come before the first easy handle is made.
  ensure_client_available();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    throw RuntimeError("libcurl could not create a transfer");
  // libcurl keeps a pointer to this list and does not copy it, so the list must live until
  // curl_easy_perform has returned.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string &h) {
    // Appending to a non-empty list returns the same head pointer. The old pointer is therefore
    // released, not freed, before reset(); otherwise reset() would free the list it is about to
    // own. On failure the existing list is still owned and gets freed.
    curl_slist *next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr)
      throw RuntimeError("libcurl could not build the request headers");
    (void)headers.release();
    headers.reset(next);
  };
  if (options.token)
    add_header("Authorization: Bearer " + *options.token);
  add_header("Accept: */*");

  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The temporary string may die after this statement because libcurl copies string options.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("sorrely/" + VERSION).c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // No overall time limit (model files are large); a transfer that stalls for a minute ends.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink_data);
  if (progress != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, progress);
    // The progress function is not called while NOPROGRESS has its default of 1.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  // A callback that stops the transfer also makes rc an error. The kept exception and the cancel
  // flag are therefore looked at before rc, or a stop would be reported as a failed request.
  const CURLcode rc = curl_easy_perform(c);
  if (progress != nullptr && progress->error)
    std::rethrow_exception(progress->error);
  if (progress != nullptr && progress->cancelled)
    throw cancelled_error();
  if (rc != CURLE_OK) {
    // The buffer holds the more specific text, but libcurl may leave it empty; the generic text
    // for the code is used then.
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    throw RuntimeError(fmt::format("Request to {} failed: {}", url, detail));
  }
  Response r;
  // An HTTP error such as 404 is still CURLE_OK here, so callers must check the status themselves.
  // After redirects it is the status of the last answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The string belongs to the handle and goes away with it, so it is copied into the result before
  // returning.
  char *effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  r.effective_url = effective != nullptr ? effective : url;
  return r;
}

// Collects the listing in memory, up to 64 MiB. Returning fewer bytes than were offered makes
// libcurl end the transfer with a write error, which get() turns into a RuntimeError.
size_t append_to_string(char *data, size_t size, size_t count, void *target) {
  auto *body = static_cast<std::string *>(target);
  constexpr std::size_t kMaxListing = 64 * 1024 * 1024;
  if (body->size() + size * count > kMaxListing)
    return 0; // aborts the transfer
  body->append(data, size * count);
  return size * count;
}

struct FileSink {
  std::FILE *file;
  std::uint64_t written = 0;
};

// libcurl passes a size of 1, so the item count from fwrite is also the byte count it expects
// back. A short write, as on a full disk, returns less and ends the transfer.
size_t write_to_file(char *data, size_t size, size_t count, void *target) {
  auto *sink = static_cast<FileSink *>(target);
  const size_t n = std::fwrite(data, size, count, sink->file);
  sink->written += n * size;
  return n;
}

// The error text for a failed answer; the body is not shown (it may be a long HTML page).
std::string status_error(long status, const std::string &what, const std::string &url) {
  switch (status) {
  case 401:
  case 403:
    return fmt::format("{} {}: access denied (HTTP {}). Check HF_TOKEN for private or gated "
                       "repositories.",
                       what, url, status);
  case 404:
    return fmt::format("{} {}: not found (HTTP 404)", what, url);
  default:
    return fmt::format("{} {}: HTTP {}", what, url, status);
  }
}

} // namespace

void ensure_client_available() {
  // The result is kept beside the flag, so the initialisation is tried once per process and, after
  // a failure, every later call logs and throws the same error again.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    get_logger("config")->error("The model download client (libcurl) cannot be used: {}",
                                curl_easy_strerror(init));
    throw RuntimeError(
        fmt::format("The model download client is missing: libcurl could not be initialised ({})",
                    curl_easy_strerror(init)));
  }
}

HubOptions HubOptions::from_env() {
  HubOptions o;
  if (auto endpoint = env_non_empty("HF_ENDPOINT"))
    o.endpoint = *endpoint;
  while (!o.endpoint.empty() && o.endpoint.back() == '/')
    o.endpoint.pop_back();
  // HF_TOKEN wins when both are set; an empty one falls through to the second name.
  o.token = env_non_empty("HF_TOKEN");
  if (!o.token)
    o.token = env_non_empty("HUGGING_FACE_HUB_TOKEN");
  return o;
}

fs::path safe_destination(const fs::path &local_dir, const std::string &rel) {
  const auto reject = [&rel](const char *why) {
    return RuntimeError(fmt::format("Refusing repository file path '{}': {}", rel, why));
  };
  if (rel.empty())
    throw reject("empty path");
  if (rel.find('\0') != std::string::npos)
    throw reject("contains a NUL character");
  if (rel.front() == '/' || rel.front() == '\\')
    throw reject("absolute path");
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is seen. For "a/" the second round starts at 2, the
  // size, and finds an empty component; for "a" the start moves from 0 to 2 and the loop ends
  // after one round.
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      throw reject("empty, '.' or '..' component");
    start = end + 1;
  }
  return local_dir / rel;
}

std::vector<std::string> list_repo_files(const std::string &repo_id, const std::string &revision,
                                         const HubOptions &options) {
  // The id goes into the URL unquoted, so it has to be checked before the URL is built.
  check_repo_id(repo_id);
  // Slashes in the revision are encoded too, which keeps it one path segment: "refs/pr/1" becomes
  // "refs%2Fpr%2F1".
  const std::string url = fmt::format("{}/api/models/{}/revision/{}", options.endpoint, repo_id,
                                      quote(revision, false));
  std::string body;
  std::optional<TransferProgress> progress;
  if (options.progress)
    progress.emplace(options.progress, DownloadEvent::of(DownloadEvent::Kind::Listing));
  const Response r = get(url, options, append_to_string, &body, progress ? &*progress : nullptr);
  if (r.status != 200) {
    throw RuntimeError(status_error(
        r.status, fmt::format("Cannot list {} at revision {}:", repo_id, revision), url));
  }
  std::vector<std::string> files;
  const auto info = tessra::parse_json_input<nlohmann::json>(body);
  if (!info) {
    throw RuntimeError(
        fmt::format("Unexpected file listing from {}: {}", url, info.error().message));
  }
  // Covers an answer that is valid JSON of another shape: no "siblings", an entry without
  // "rfilename", or a name that is not a string.
  try {
    for (const auto &sibling : info->at("siblings")) {
      files.push_back(sibling.at("rfilename").get<std::string>());
    }
  } catch (const nlohmann::json::exception &e) {
    throw RuntimeError(fmt::format("Unexpected file listing from {}: {}", url, e.what()));
  }
  // Checked here as well as when writing, so that a bad listing fails before any download.
  for (const auto &f : files)
    (void)safe_destination(fs::path("."), f);
  return files;
}

void download_file(const std::string &repo_id, const std::string &revision,
                   const std::string &filename, const fs::path &local_dir,
                   const HubOptions &options, std::size_t index, std::size_t count) {
  std::optional<TransferProgress> progress;
  if (options.progress) {
    auto event = DownloadEvent::of(DownloadEvent::Kind::FileProgress);
    event.file = filename;
    event.file_index = index;
    event.file_count = count;
    progress.emplace(options.progress, std::move(event));
    // Announces the file before any folder is made or request sent, so a stop here costs nothing.
    // No transfer is running, so a kept exception can be rethrown at once.
    if (!progress->report()) {
      if (progress->error)
        std::rethrow_exception(progress->error);
      throw cancelled_error();
    }
  }
  // Must come before create_directories, which would otherwise make folders for a path that is
  // then refused.
  const fs::path dest = safe_destination(local_dir, filename);
  fs::create_directories(dest.parent_path());
  const std::string url = fmt::format("{}/{}/resolve/{}/{}", options.endpoint, repo_id,
                                      quote(revision, false), quote(filename, true));
  // Closes the file on every way out, including the exceptions get() throws.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(dest.c_str(), "wb"),
                                                        std::fclose);
  if (!file)
    throw RuntimeError(fmt::format("Cannot write {}", dest.string()));
  FileSink sink{file.get()};
  const Response r = get(url, options, write_to_file, &sink, progress ? &*progress : nullptr);
  // Data still in the stdio buffer may fail to reach the disk only now, after every fwrite has
  // succeeded.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
    throw RuntimeError(fmt::format("Cannot write {}", dest.string()));
  }
  if (r.status != 200) {
    throw RuntimeError(status_error(r.status, fmt::format("Cannot download {}:", filename), url));
  }
  if (progress) {
    // Copies the last progress event, so file, index and count carry over. The total becomes the
    // number of bytes written, which gives a final size even when the server announced none.
    DownloadEvent done = progress->event;
    done.kind = DownloadEvent::Kind::FileDone;
    done.bytes_done = sink.written;
    done.bytes_total = sink.written;
    // Called directly and not through report(): no libcurl frame is on the stack, so an exception
    // may simply propagate.
    if (!options.progress(done))
      throw cancelled_error();
  }
}

void snapshot_download(const std::string &repo_id, const std::string &revision,
                       const fs::path &local_dir, const HubOptions &options) {
  // The listing is fetched and checked before local_dir is created, so a refused listing leaves no
  // folder behind.
  const auto files = list_repo_files(repo_id, revision, options);
  auto log = get_logger("config");
  try {
    fs::create_directories(local_dir);
    // Files are fetched one after another and the first failure ends the loop. Files already
    // written stay in local_dir; removing them is up to the caller.
    for (std::size_t i = 0; i < files.size(); ++i) {
      log->debug("Downloading {} ({}/{})", files[i], i + 1, files.size());
      download_file(repo_id, revision, files[i], local_dir, options, i, files.size());
    }
  } catch (const fs::filesystem_error &e) {
    // A folder that cannot be made, or a listing naming both "a" and "a/b".
    throw RuntimeError(e.what());
  }
}

} // namespace sorrely::hub
