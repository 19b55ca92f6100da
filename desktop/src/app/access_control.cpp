/*
 * Decides whether a page may call the program and whether a link fits a list of patterns. The
 * constructor reduces the front-end and production addresses to origins, and allows() looks for
 * the caller's parsed origin among them, so the path of a page plays no part. A caller whose
 * address does not parse is refused.
 */
#include "app/access_control.h"

#include <algorithm>

namespace fernwick::app {
namespace {

bool glob_match(std::string_view text, std::string_view pattern) {
  // Iterative matcher with one backtrack point per "*": linear in practice, no recursion.
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" takes one more character and matching restarts just after it.
      // With "ab" and "*b", 'a' fails against 'b', so resume goes from 0 to 1 and 'b' then
      // matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so what is left of the pattern may only be stars, which match nothing
  // here: "tel:" fits "tel:*".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

} // namespace

AccessControl::AccessControl(const Configuration &config) : window_(kMainWindow) {
  // Configuration::check() has vouched for both addresses before the application is built.
  if (auto local = parse_origin(config.frontend_url))
    origins_.push_back(*local);
  if (auto remote = parse_origin(config.production_origin))
    origins_.push_back(*remote);
}

bool AccessControl::allows(std::string_view window_label, std::string_view page_url) const {
  if (window_label != window_)
    return false;
  const auto origin = parse_origin(page_url);
  return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

std::vector<std::string> AccessControl::granted_origins() const {
  std::vector<std::string> out;
  for (const auto &origin : origins_)
    out.push_back(origin.to_string());
  return out;
}

std::string AccessControl::refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool matches_scope(std::string_view url, const std::vector<std::string> &patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string &pattern) { return glob_match(url, pattern); });
}

} // namespace fernwick::app
