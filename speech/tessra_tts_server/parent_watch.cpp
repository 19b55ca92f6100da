#include "parent_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tessra/sidecar_lifeline.h"

namespace tessra {

void watch_parent_pipe() {
  const char *value = std::getenv(kParentPipeVariable);
  if (value == nullptr)
    return;
  int fd = -1;
  const char *end = value + std::strlen(value);
  if (std::from_chars(value, end, fd).ptr != end || fd < 3 || ::fcntl(fd, F_GETFD) < 0)
    return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::thread([fd] {
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR))
        continue;
      // The program that started us is gone: nobody will ask for speech or kill us any more.
      std::_Exit(0);
    }
  }).detach();
}

} // namespace tessra
