#include "sorrely/server/connection_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sorrely::server {
namespace {

struct Endpoint {
  std::string address;
  int port = -1;
};

bool endpoint_of(const sockaddr_storage &addr, Endpoint &out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(addr);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)))
      return false;
    out = {text, ntohs(v4.sin_port)};
    return true;
  }
  if (addr.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(addr);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)))
      return false;
    out = {text, ntohs(v6.sin6_port)};
    return true;
  }
  return false;
}

bool matches(int fd, const httplib::Request &req) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  Endpoint peer, local;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      !endpoint_of(addr, peer) || peer.port != req.remote_port || peer.address != req.remote_addr) {
    return false;
  }
  len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      !endpoint_of(addr, local)) {
    return false;
  }
  return req.local_port <= 0 || local.port == req.local_port;
}

} // namespace

int connection_of(const httplib::Request &req) {
  if (req.remote_port <= 0)
    return -1;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int found = -1;
  while (const dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
      continue;
    if (matches(static_cast<int>(fd), req)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool client_has_gone(int fd) {
  if (fd < 0)
    return false;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return false;
  if (p.revents & (POLLERR | POLLNVAL))
    return true;
  if (p.revents & (POLLIN | POLLHUP)) {
    char byte;
    ssize_t n = 0;
    do {
      n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
      return true; // end of stream
    if (n < 0)
      return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

std::function<bool()> stop_when_client_leaves(const httplib::Request &req) {
  const int fd = connection_of(req);
  if (fd < 0)
    return [] { return false; };
  return [fd] { return client_has_gone(fd); };
}

} // namespace sorrely::server
