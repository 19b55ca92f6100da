#pragma once

// The header fields of a request or an answer, in the order they arrived or were set. Field names
// compare without regard to case, as HTTP says; values are kept as they came.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorrely::server::http {

// ASCII case folding only: header names and the tokens of Connection and Expect are ASCII.
bool iequals(std::string_view a, std::string_view b);
// Without the optional white space (spaces and tabs) that HTTP allows around a field's value.
std::string_view trim_ows(std::string_view s);

class Headers {
public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field line, keeping any of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one, at the place of the first.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const;
  // The first value of that name, or null.
  const std::string *find(std::string_view name) const;
  // The first value of that name, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  // Every value of that name, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

private:
  std::vector<Field> fields_;
};

} // namespace sorrely::server::http
