/*
 * Makes and recognises temporary file names from one shared prefix, so that the two directions
 * cannot drift apart.
 */
#include "library_file/temp_name.h"

#include <charconv>

namespace fernwick::library_file {
namespace {

std::string prefix(std::string_view target_name) {
  std::string out = ".";
  out.append(target_name).append(".tmp-");
  return out;
}

} // namespace

std::string temporary_name(std::string_view target_name, pid_t writer, std::string_view suffix) {
  std::string out = prefix(target_name);
  out.append(std::to_string(writer)).append(1, '-').append(suffix);
  return out;
}

pid_t temporary_writer(std::string_view name, std::string_view target_name) {
  const std::string start = prefix(target_name);
  if (!name.starts_with(start))
    return 0;
  name.remove_prefix(start.size());
  // from_chars would read 007 as 7, a spelling std::to_string does not produce.
  if (name.empty() || name.front() == '0')
    return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // A minus sign parses for a signed type, and a number too large for pid_t is an error; both are
  // refused here.
  if (ec != std::errc() || pid <= 0)
    return 0;
  // The dash and 12 digits must be the entire remainder.
  const std::string_view rest(end, name.data() + name.size() - end);
  if (rest.size() != kTemporarySuffixDigits + 1 || rest.front() != '-')
    return 0;
  for (const char c : rest.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return 0;
  return pid;
}

} // namespace fernwick::library_file
