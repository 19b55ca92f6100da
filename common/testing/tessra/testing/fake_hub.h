#pragma once

// A model hub on loopback that speaks the parts of the hub's HTTP API the client uses: the file
// listing of a repository at a revision and file downloads through a redirect.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tessra::test {

class FakeHub {
public:
  struct Request {
    std::string path;
    std::string authorization; // empty when the header was absent
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub &) = delete;
  FakeHub &operator=(const FakeHub &) = delete;

  // Serves `files` (path -> content) for repo at revision. Extra listing entries name files that
  // are listed but not served.
  void add_repo(const std::string &repo, const std::string &revision,
                std::map<std::string, std::string> files,
                std::vector<std::string> extra_listing = {});
  // Downloads of this file path answer 500.
  void fail_file(const std::string &path);
  // Downloads of this file path send it in pieces of chunk_bytes with a pause before each, and
  // announce its size (Content-Length) only when announce_size; otherwise the answer is chunked.
  void pace_file(const std::string &path, std::size_t chunk_bytes, std::chrono::milliseconds pause,
                 bool announce_size = true);
  // Every request answers 401 unless it carries "Authorization: Bearer {token}".
  void require_token(const std::string &token);
  // Where "/resolve/" redirects to: this hub (default) or another one.
  void redirect_to(const std::string &base_url);

  std::string endpoint() const;
  std::vector<Request> requests() const;

private:
  bool authorised(const httplib::Request &req) const;
  void record(const httplib::Request &req);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  struct Repo {
    std::string revision;
    std::map<std::string, std::string> files;
    std::vector<std::string> extra_listing;
  };
  std::map<std::string, Repo> repos_;
  std::set<std::string> failing_;
  struct Pace {
    std::size_t chunk_bytes;
    std::chrono::milliseconds pause;
    bool announce_size;
  };
  std::map<std::string, Pace> paced_;
  std::string required_token_;
  std::string redirect_base_;
  std::vector<Request> requests_;
};

} // namespace tessra::test
