/*
 * Keeps imported voice styles as JSON files in one directory. An import runs from save through the
 * name and payload checks to replace_file, which writes a temporary file and renames it into
 * place. At start-up, scan lists the directory and runs the same payload check on each file, but
 * logs and skips a bad one where save throws. The two share no data in memory: save returns a
 * path, and a StyleMap is built only by scan.
 */
#include "sorrely/server/api/styles_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "sorrely/base/log.h"
#include "sorrely/core/voice_styles.h"
#include "sorrely/server/api/text_util.h"
#include "sorrely/text/quote.h"
#include "tessra/json_input.h"

namespace sorrely::server {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxNameLength = 64;

// One import at a time in this process: two writers of the same name would otherwise share the
// temporary file, and the existence check and the rename would race.
std::mutex &save_mutex() {
  static std::mutex m;
  return m;
}

// Spelled-out ASCII ranges do not depend on the locale. Bytes of multi-byte UTF-8 characters fail,
// and so do '.' and '/', which keeps a name to a single path component.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::system_error(errno, std::generic_category(), path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad() || (!in.eof() && in.fail())) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
  }
  // Calling str() on an rvalue stream lets the text be moved out instead of copied.
  return std::move(buffer).str();
}

// write() may accept fewer bytes than it was given, so the loop resumes at `done`: with 10 bytes
// to write and 4 accepted, the next call starts at offset 4 and asks for 6. A signal that
// interrupts the call (EINTR) just repeats it.
void write_all(int fd, const std::string &data, const fs::path &path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw fs::filesystem_error("cannot write voice style", path,
                                 std::error_code(errno, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes `data` to `tmp`, flushes it to disk and renames it over `target` in one step.
void replace_file(const fs::path &tmp, const fs::path &target, const std::string &data) {
  // O_TRUNC empties a temporary file left behind by an interrupted import, so old bytes cannot
  // trail the new ones.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw fs::filesystem_error("cannot create voice style", tmp,
                               std::error_code(errno, std::generic_category()));
  }
  try {
    write_all(fd, data, tmp);
    // The flush comes before the rename, so the target's name is not given to data that has yet to
    // reach the disk.
    if (::fsync(fd) != 0) {
      throw fs::filesystem_error("cannot flush voice style", tmp,
                                 std::error_code(errno, std::generic_category()));
    }
  } catch (...) {
    ::close(fd);
    // The error_code overload does not throw, so a failed clean-up cannot replace the write error
    // that is rethrown below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
  if (::close(fd) != 0) {
    // Saved first because remove() may change errno.
    const int err = errno;
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot close voice style", tmp,
                               std::error_code(err, std::generic_category()));
  }
  fs::rename(tmp, target);
}

// Compares the last five characters: "warm.json" matches, while the temporary "warm.json.tmp" ends
// in "n.tmp" and is neither scanned nor counted.
bool is_style_file(const fs::path &path) {
  const std::string file_name = path.filename().string();
  return file_name.size() >= 5 && file_name.compare(file_name.size() - 5, 5, ".json") == 0;
}

std::size_t count_style_files(const fs::path &directory) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    count += is_style_file(it->path());
  return count;
}

} // namespace

void check_style_payload(const nlohmann::json &payload, const StyleShapes *shapes) {
  if (!validate_voice_style_format(payload)) {
    throw ValueError("voice style JSON is missing required keys/fields");
  }
  // Both steps report through VoiceStyleError, which becomes a ValueError here because that is the
  // type scan catches to skip a file. Null `shapes` leaves out the comparison with the model's
  // tensors.
  try {
    const Style style = read_voice_style(payload);
    if (shapes != nullptr)
      check_style_shapes(style, *shapes);
  } catch (const VoiceStyleError &e) {
    throw ValueError(fmt::format("voice style cannot be used: {}", e.what()));
  }
}

fs::path default_custom_styles_dir(const std::string &model) {
  const char *env = std::getenv("SORRELY_CUSTOM_STYLES_DIR");
  if (env != nullptr && *env != '\0')
    return expand_user(env);
  return get_cache_dir(model) / "custom_styles";
}

// The length is measured after trimming, so " warm-1 " gives "warm-1". An absent name becomes the
// empty string and is refused like one.
std::string sanitize_name(const std::optional<std::string> &name) {
  const std::string trimmed = trim_text(name.value_or(""));
  const bool valid = !trimmed.empty() && trimmed.size() <= kMaxNameLength &&
                     std::all_of(trimmed.begin(), trimmed.end(), is_name_char);
  if (!valid) {
    throw InvalidStyleName(fmt::format("Invalid style name {}: must match [A-Za-z0-9_-]{{1,64}}",
                                       quote_text(trimmed)));
  }
  return trimmed;
}

StyleMap scan(const fs::path &directory, const StyleShapes *shapes) {
  StyleMap found;
  std::error_code ec;
  if (!fs::is_directory(directory, ec))
    return found;

  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_style_file(it->path()))
      candidates.push_back(it->path());
  }
  // A listing that breaks off part-way is only logged; the candidates gathered before the error
  // are still loaded.
  if (ec) {
    get_logger("server.styles_store")
        ->warn("Cannot list voice style directory {}: {}", directory.string(), ec.message());
  }
  // Directory order is unspecified; sorting makes the order of the warnings repeatable.
  std::sort(candidates.begin(), candidates.end());

  auto log = get_logger("server.styles_store");
  for (const auto &path : candidates) {
    tessra::Result<nlohmann::json, tessra::JsonInputError> parsed = nlohmann::json();
    try {
      // A file that cannot be read is turned into the same error value as one that does not parse,
      // so the single branch below skips both.
      parsed = tessra::parse_json_input<nlohmann::json>(read_file(path));
    } catch (const std::exception &e) {
      parsed = tessra::Unexpected(tessra::JsonInputError{0, e.what()});
    }
    if (!parsed) {
      log->warn("Skipping unreadable voice style file {}: {}", path.string(),
                parsed.error().message);
      continue;
    }
    if (!validate_voice_style_format(*parsed)) {
      log->warn("Skipping invalid voice style file: {}", path.string());
      continue;
    }
    try {
      check_style_payload(*parsed, shapes);
    } catch (const ValueError &e) {
      log->warn("Skipping invalid voice style file: {}: {}", path.string(), e.what());
      continue;
    }
    // The stem drops the extension: "warm.json" is stored under "warm", the name save was given.
    found[path.stem().string()] = path;
  }
  return found;
}

fs::path save(const fs::path &directory, const std::optional<std::string> &name,
              const nlohmann::ordered_json &payload, const std::vector<std::string> &builtin_names,
              bool overwrite, const StyleShapes *shapes) {
  const std::string clean = sanitize_name(name);
  if (std::find(builtin_names.begin(), builtin_names.end(), clean) != builtin_names.end()) {
    throw StyleNameConflict(
        fmt::format("Name {} is a built-in voice and cannot be overwritten", quote_text(clean)),
        true);
  }
  // Runs before the lock and before the directory is created, so a refused payload neither holds
  // up other imports nor leaves a trace on disk. The conversion to plain json serves the check
  // alone.
  check_style_payload(nlohmann::json(payload), shapes);

  // Held until return: the existence check, the count and the rename must see the same directory.
  std::lock_guard lock(save_mutex());
  fs::create_directories(directory);
  const fs::path target = directory / (clean + ".json");
  const bool exists = fs::exists(target);
  if (!overwrite && exists) {
    throw StyleNameConflict(fmt::format("Style {} already exists", quote_text(clean)), false);
  }
  // Replacing an existing style adds no file, so it still works in a full store; with 1000 files
  // present, only a new name is refused.
  if (!exists && count_style_files(directory) >= kMaxImportedStyles) {
    throw StyleStoreFull(fmt::format("the style store is full: it keeps at most {} imported styles",
                                     kMaxImportedStyles));
  }
  // Dumps the ordered payload, which keeps the keys in the order they arrived.
  replace_file(directory / (clean + ".json.tmp"), target, payload.dump());
  return target;
}

} // namespace sorrely::server
