/*
 * Routes each change of an environment variable through set(), which notes the earlier value
 * first; the destructor plays the notes back.
 */
#include "tessra/testing/scoped_env.h"

#include <cstdlib>

namespace tessra::test {

ScopedEnv::ScopedEnv(const std::string &name, std::optional<std::string> value) {
  set(name, value);
}

ScopedEnv::ScopedEnv(const std::string &name, const char *value) { set(name, value); }

ScopedEnv::~ScopedEnv() {
  for (const auto &[name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string &name, const std::optional<std::string> &value) {
  // Only the first change is noted: after setting a variable to 1 and then 2, the value from
  // before the 1 must come back.
  if (saved_.count(name) == 0) {
    const char *old = std::getenv(name.c_str());
    // An empty optional means the variable did not exist, which differs from an empty value.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

void ScopedEnv::set(const std::string &name, const char *value) {
  set(name, value ? std::optional<std::string>(value) : std::nullopt);
}

} // namespace tessra::test
