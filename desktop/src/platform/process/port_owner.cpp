/*
 * Finds the processes listening on a TCP port by joining two views of /proc: the socket tables
 * give the inodes of listening sockets, and the fd links of each process show which of them it
 * holds. Other functions identify a process by its parent or by the file it executes, and one
 * kills a process through a pidfd. What /proc tells is a snapshot, so a pid found here may already
 * belong to another process; kill_process_if therefore asks its callback again after pinning the
 * pid.
 */
#include "platform/process/port_owner.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace fernwick::platform {
namespace fs = std::filesystem;

namespace {

// TCP_LISTEN (10) as the tables print it, in two uppercase hexadecimal digits; it is compared as
// text.
constexpr std::string_view kListenState = "0A";

// The socket inodes of listeners on `port` in one of the kernel's tables (/proc/net/tcp, tcp6):
// a heading line, then per socket "sl local_address rem_address st ... uid timeout inode ...",
// the local address as hexadecimal address:port.
void collect_listening_inodes(const char *table, std::uint16_t port, std::set<unsigned long> &out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::string_view rest(line);
    std::string_view fields[10];
    std::size_t n = 0;
    while (n < 10) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos)
        break;
      rest.remove_prefix(start);
      // find gives npos for the last field of a line; min turns that into the rest of the line.
      const auto end = std::min(rest.find(' '), rest.size());
      fields[n++] = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    if (n < 10 || fields[3] != kListenState)
      continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos)
      continue;
    // The port is hexadecimal: "0100007F:1F90" gives 1F90, which is 8080. Searching for the last
    // colon serves both address lengths.
    const std::string_view port_hex = fields[1].substr(colon + 1);
    unsigned local_port = 0;
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16).ec !=
            std::errc() ||
        local_port != port)
      continue;
    unsigned long inode = 0;
    if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec ==
            std::errc() &&
        inode != 0)
      out.insert(inode);
  }
}

bool same_file(const fs::path &a, const fs::path &b) {
  struct stat sa {
  }, sb{};
  // stat follows links, so a /proc exe link stands for the program it points to. If either file
  // cannot be examined, the answer is false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

fs::path proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

} // namespace

bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is bound but never listens, so the probe accepts no connections, and closing it
  // gives the port back.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

std::vector<pid_t> port_listeners(std::uint16_t port) {
  std::set<unsigned long> inodes;
  collect_listening_inodes("/proc/net/tcp", port, inodes);
  collect_listening_inodes("/proc/net/tcp6", port, inodes);
  std::vector<pid_t> out;
  if (inodes.empty())
    return out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    // Process folders have all-digit names; parsing "self" or "net" stops before the end, so they
    // are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
        name.data() + name.size())
      continue;
    std::error_code fd_ec;
    // A process that has ended or whose descriptors may not be read sets fd_ec, which skips that
    // process and lets the outer walk go on.
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      unsigned long inode = 0;
      // A socket's link reads "socket:[12345]": the number starts after 8 characters and parsing
      // stops at the bracket.
      if (link_ec || !target.starts_with("socket:[") ||
          std::from_chars(target.data() + 8, target.data() + target.size(), inode).ec !=
              std::errc())
        continue;
      if (inodes.contains(inode)) {
        out.push_back(pid);
        // One match is enough, so a process holding several matching sockets is listed once.
        break;
      }
    }
  }
  return out;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in(proc(pid) / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so look after the last.
  const auto close = stat.rfind(')');
  // In "7 (a) S 42 ..." the parent's id starts 4 characters after the parenthesis, past a space,
  // the state letter and another space.
  if (close == std::string::npos || close + 4 >= stat.size())
    return std::nullopt;
  const std::string_view rest = std::string_view(stat).substr(close + 4);
  pid_t parent = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc())
    return std::nullopt;
  return parent;
}

bool runs_file(pid_t pid, const fs::path &exe) { return same_file(proc(pid) / "exe", exe); }

bool runs_our_program(pid_t pid) { return same_file(proc(pid) / "exe", "/proc/self/exe"); }

bool kill_process_if(pid_t pid, const std::function<bool(pid_t)> &still_it,
                     std::chrono::milliseconds timeout) {
  // The descriptor names this very process: a later process with the same id is not it.
  // Through syscall(): Debian 12's <sys/pidfd.h> declares its wrappers without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A process that no longer exists counts as ended, without asking still_it.
  if (pidfd < 0)
    return errno == ESRCH;
  bool ended = false;
  if (still_it(pid) && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // A pidfd becomes readable when its process ends; a timeout gives 0 and so false, although the
    // signal was sent.
    ended = rc > 0;
  }
  ::close(pidfd);
  return ended;
}

} // namespace fernwick::platform
