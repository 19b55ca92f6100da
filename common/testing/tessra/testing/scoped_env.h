#pragma once

// Environment variables set for a test and restored (set again, or unset) when the object dies.

#include <map>
#include <optional>
#include <string>

namespace tessra::test {

class ScopedEnv {
public:
  ScopedEnv() = default;
  // Sets one variable at once: std::nullopt or a null pointer unsets it.
  ScopedEnv(const std::string &name, std::optional<std::string> value);
  ScopedEnv(const std::string &name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

  // Sets (or, for std::nullopt or a null pointer, unsets) a variable until the object dies.
  void set(const std::string &name, const std::optional<std::string> &value);
  void set(const std::string &name, const char *value);

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace tessra::test
