/*
 * Keeps header fields in one flat list and finds them by a linear scan that folds ASCII case
 * through iequals. Repeated names can stand side by side: add appends without looking, while set
 * and erase act on every field of the name. find and values hand out pointers and views into the
 * stored strings, so they must not be used after the list changes.
 */
#include "sorrely/server/http/headers.h"

#include <algorithm>

namespace sorrely::server::http {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // Only 'A' to 'Z' move, by 32 to 'a' to 'z'; other bytes compare as they are. The size test
  // comes first because std::equal reads as many characters of b as a has.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field &f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its place and the spelling of its name, and the removal starts just
  // after it. With a=1, b=2, A=3, setting "A" to 9 leaves a=9, b=2.
  first->second = std::move(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field &f) { return iequals(f.first, name); }),
                fields_.end());
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field &f) { return iequals(f.first, name); }),
                fields_.end());
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field &f) { return iequals(f.first, name); }));
}

const std::string *Headers::find(std::string_view name) const {
  for (const auto &[key, value] : fields_) {
    if (iequals(key, name))
      return &value;
  }
  return nullptr;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  const std::string *value = find(name);
  return value ? *value : std::string(fallback);
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto &[key, value] : fields_) {
    if (iequals(key, name))
      out.emplace_back(value);
  }
  return out;
}

} // namespace sorrely::server::http
