#include "sorrely/server/http/open_file_limit.h"

#include <sys/resource.h>

namespace sorrely::server::http {

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return {};
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  // An unlimited hard limit is not a number a descriptor table can have; start from a large one.
  constexpr rlim_t kLargest = rlim_t{1} << 20;
  rlim_t want = limit.rlim_max == RLIM_INFINITY ? kLargest : limit.rlim_max;
  while (want > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      result.after = want;
      break;
    }
    want /= 2;
  }
  return result;
}

} // namespace sorrely::server::http
