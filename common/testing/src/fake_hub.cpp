/*
 * Serves a small model hub over HTTP on a loopback port, from repositories held in memory. A
 * client lists a repository, asks for a file, and is redirected to a /cdn/ path that delivers the
 * bytes, fails, or sends them slowly. The server runs on its own thread from construction to
 * destruction, so the handlers and the setup methods share their state under `mutex_`. Settings
 * can therefore change while the server runs, and they apply to requests handled afterwards.
 */
#include "tessra/testing/fake_hub.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tessra::test {

FakeHub::FakeHub() {
  // Listing: /api/models/{owner}/{name}/revision/{revision}
  server_.Get(R"(/api/models/([^/]+/[^/]+)/revision/([^/]+))", [this](const httplib::Request &req,
                                                                      httplib::Response &res) {
    // `record` and `authorised` lock `mutex_` themselves, so they run before the handler takes it.
    // Recording first also keeps refused requests in the log.
    record(req);
    if (!authorised(req))
      return void(res.status = 401);
    std::lock_guard lock(mutex_);
    auto it = repos_.find(req.matches[1]);
    if (it == repos_.end() || it->second.revision != req.matches[2].str()) {
      res.status = 404;
      res.set_content(R"({"error":"Revision Not Found"})", "application/json");
      return;
    }
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto &[path, _] : it->second.files)
      siblings.push_back({{"rfilename", path}});
    // These names are listed like real files, but a download of one ends in 404 unless it is also
    // in `files`.
    for (const auto &path : it->second.extra_listing)
      siblings.push_back({{"rfilename", path}});
    res.set_content(
        nlohmann::json{{"id", it->first}, {"sha", it->second.revision}, {"siblings", siblings}}
            .dump(),
        "application/json");
  });
  // Download: /{owner}/{name}/resolve/{revision}/{path}, redirected like large files are.
  server_.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request &req,
                                                               httplib::Response &res) {
    record(req);
    if (!authorised(req))
      return void(res.status = 401);
    std::lock_guard lock(mutex_);
    // The repository is not looked up here: an unknown one is redirected too, and the 404 comes
    // from the /cdn/ handler.
    const std::string target =
        "/cdn/" + req.matches[1].str() + "/" + req.matches[2].str() + "/" + req.matches[3].str();
    res.status = 302;
    res.set_header("Location", redirect_base_.empty() ? target : redirect_base_ + target);
  });
  server_.Get(R"(/cdn/([^/]+/[^/]+)/([^/]+)/(.+))", [this](const httplib::Request &req,
                                                           httplib::Response &res) {
    // No token is checked at this step, but the Authorization header is still recorded, so
    // `requests` shows whether the client sent it on after the redirect.
    record(req);
    std::lock_guard lock(mutex_);
    const std::string path = req.matches[3];
    auto it = repos_.find(req.matches[1]);
    // Tested before the lookup, so a failing path answers 500 even when no repository holds it.
    if (failing_.count(path) > 0)
      return void(res.status = 500);
    if (it == repos_.end() || it->second.revision != req.matches[2].str() ||
        it->second.files.count(path) == 0) {
      return void(res.status = 404);
    }
    const std::string &content = it->second.files.at(path);
    const auto paced = paced_.find(path);
    if (paced == paced_.end()) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    // The content provider is asked again and again with the bytes sent so far.
    const Pace pace = paced->second;
    // Captures copies of the content and the pace, because the provider runs after this handler
    // has returned and released the lock, when `add_repo` may already have replaced the
    // repository.
    auto piece = [content, pace](std::size_t offset, httplib::DataSink &sink) {
      if (offset >= content.size()) {
        if (sink.done) // chunked answers end with a last, empty chunk
          sink.done();
        return true;
      }
      std::this_thread::sleep_for(pace.pause);
      // Ten bytes in chunks of four go out as 4, 4 and 2, at offsets 0, 4 and 8.
      const std::size_t n = std::min(pace.chunk_bytes, content.size() - offset);
      return sink.write(content.data() + offset, n);
    };
    // With the size announced the client gets a Content-Length; otherwise the answer is chunked
    // and its length is unknown until it ends.
    if (pace.announce_size) {
      res.set_content_provider(content.size(), "application/octet-stream",
                               [piece](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                 return piece(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream", piece);
    }
  });
  // Binding before the thread starts means the port is known once the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("fake hub: cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most about a second (500 times 2 ms), then returns either way.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeHub::~FakeHub() {
  // Stopping makes the listening call return; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

void FakeHub::add_repo(const std::string &repo, const std::string &revision,
                       std::map<std::string, std::string> files,
                       std::vector<std::string> extra_listing) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier entry, so a repository has one revision at a time and requests for
  // another get 404.
  repos_[repo] = Repo{revision, std::move(files), std::move(extra_listing)};
}

void FakeHub::fail_file(const std::string &path) {
  std::lock_guard lock(mutex_);
  // Matches by path alone, across all repositories, as `pace_file` does.
  failing_.insert(path);
}

void FakeHub::pace_file(const std::string &path, std::size_t chunk_bytes,
                        std::chrono::milliseconds pause, bool announce_size) {
  std::lock_guard lock(mutex_);
  paced_[path] = Pace{chunk_bytes, pause, announce_size};
}

void FakeHub::require_token(const std::string &token) {
  std::lock_guard lock(mutex_);
  required_token_ = token;
}

void FakeHub::redirect_to(const std::string &base_url) {
  std::lock_guard lock(mutex_);
  // Goes directly in front of a target that starts with "/", so it needs no trailing slash. Empty
  // restores the redirect to this same server.
  redirect_base_ = base_url;
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeHub::Request> FakeHub::requests() const {
  // Returns a copy, which later requests do not change.
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHub::authorised(const httplib::Request &req) const {
  std::lock_guard lock(mutex_);
  return required_token_.empty() ||
         req.get_header_value("Authorization") == "Bearer " + required_token_;
}

void FakeHub::record(const httplib::Request &req) {
  std::lock_guard lock(mutex_);
  requests_.push_back({req.path, req.get_header_value("Authorization")});
}

} // namespace tessra::test
