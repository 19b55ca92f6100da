#include "sorrely/openai/voice_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sorrely/text/quote.h"
#include "tessra/utf8.h"

namespace sorrely::openai {
namespace {

constexpr std::size_t kMaxAliasLength = 64;
// Voices named in the message about an unknown voice; a model with many imported styles would
// otherwise make the line endless.
constexpr std::size_t kVoicesShown = 20;

bool valid_alias(std::string_view name) {
  if (name.empty() || name.size() > kMaxAliasLength)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool contains(const std::vector<std::string> &list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string voice_list(const std::vector<std::string> &voices) {
  std::string out;
  for (std::size_t i = 0; i < voices.size() && i < kVoicesShown; ++i)
    out += (i ? ", " : "") + voices[i];
  if (voices.size() > kVoicesShown)
    out += fmt::format(" and {} more", voices.size() - kVoicesShown);
  return out.empty() ? "none" : out;
}

// The parser's events for a one-level object of strings; the first fault ends the parse and is
// kept. The parser itself is iterative, and anything nested is refused as it opens.
class MapReader {
public:
  using Json = nlohmann::json;

  MapReader(const std::vector<std::string> &voices, std::string_view source)
      : voices_(voices), source_(source) {}

  bool null() { return value("null"); }
  bool boolean(bool) { return value("a boolean"); }
  bool number_integer(Json::number_integer_t) { return value("a number"); }
  bool number_unsigned(Json::number_unsigned_t) { return value("a number"); }
  bool number_float(Json::number_float_t, const Json::string_t &) { return value("a number"); }
  bool binary(Json::binary_t &) { return value("binary data"); }
  bool start_array(std::size_t) { return value("an array"); }
  bool end_array() { return true; }
  bool start_object(std::size_t) {
    if (!opened_) {
      opened_ = true;
      return true;
    }
    return value("an object");
  }
  bool end_object() { return true; }

  bool key(Json::string_t &alias) {
    if (!valid_alias(alias)) {
      return fail(fmt::format("alias {} is not a valid name: it must match [A-Za-z0-9_-]{{1,64}}",
                              quote_text(alias)));
    }
    if (contains(voices_, alias)) {
      return fail(fmt::format("alias {} is the name of a voice of the served model; a voice "
                              "cannot be an alias",
                              quote_text(alias)));
    }
    if (std::any_of(aliases_.begin(), aliases_.end(),
                    [&](const VoiceAlias &a) { return a.alias == alias; })) {
      return fail(fmt::format("alias {} appears twice", quote_text(alias)));
    }
    if (aliases_.size() == kMaxVoiceMapEntries)
      return fail(fmt::format("more than {} aliases", kMaxVoiceMapEntries));
    alias_ = alias;
    return true;
  }

  bool string(Json::string_t &voice) {
    if (!opened_)
      return value("a string");
    if (!contains(voices_, voice)) {
      return fail(fmt::format("alias {} maps to {}, which is not a voice of the served model "
                              "(voices: {})",
                              quote_text(alias_), quote_text(voice), voice_list(voices_)));
    }
    aliases_.push_back({alias_, voice});
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
    std::string what = e.what();
    // Without the library's "[json.exception.kind.id] " tag; the text it quotes from the file
    // may hold any bytes, so it is made readable UTF-8.
    if (what.rfind("[json.exception.", 0) == 0 && what.find("] ") != std::string::npos)
      what.erase(0, what.find("] ") + 2);
    return fail("not JSON: " + tessra::utf8::lossy(what));
  }

  const std::string &fault() const { return fault_; }
  std::vector<VoiceAlias> take() { return std::move(aliases_); }

private:
  // A value where an object (at the top) or a voice name (in the object) belongs.
  bool value(const char *kind) {
    if (!opened_) {
      return fail(fmt::format("must be a JSON object of alias names to voice names, got {}", kind));
    }
    return fail(fmt::format("the value of alias {} must be a voice name (a string), got {}",
                            quote_text(alias_), kind));
  }
  bool fail(std::string message) {
    if (fault_.empty())
      fault_ = fmt::format("{}: {}", source_, message);
    return false;
  }

  const std::vector<std::string> &voices_;
  std::string_view source_;
  bool opened_ = false;
  std::string alias_;
  std::vector<VoiceAlias> aliases_;
  std::string fault_;
};

} // namespace

const std::vector<VoiceAlias> &default_voice_aliases() {
  static const std::vector<VoiceAlias> table = {
      {"alloy", "F1"}, {"ash", "M1"},     {"ballad", "M2"}, {"coral", "F2"},
      {"echo", "M3"},  {"fable", "M4"},   {"nova", "F3"},   {"onyx", "M5"},
      {"sage", "F4"},  {"shimmer", "F5"}, {"verse", "M1"},
  };
  return table;
}

VoiceMap VoiceMap::defaults(const std::vector<std::string> &voices) {
  VoiceMap map;
  for (const VoiceAlias &a : default_voice_aliases()) {
    if (contains(voices, a.voice) && !contains(voices, a.alias))
      map.aliases_.push_back(a);
  }
  return map;
}

VoiceMap VoiceMap::parse(std::string_view text, const std::vector<std::string> &voices,
                         std::string_view source) {
  if (text.size() > kMaxVoiceMapBytes) {
    throw VoiceMapError(fmt::format("{}: larger than {} bytes", source, kMaxVoiceMapBytes));
  }
  MapReader reader(voices, source);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader) || !reader.fault().empty()) {
    throw VoiceMapError(reader.fault().empty() ? fmt::format("{}: not JSON", source)
                                               : reader.fault());
  }
  VoiceMap map;
  map.aliases_ = reader.take();
  return map;
}

VoiceMap VoiceMap::load(const std::filesystem::path &path, const std::vector<std::string> &voices) {
  const std::string source = fmt::format("voice map {}", quote_text(path.string()));
  // Opened without waiting (a named pipe would block) and checked on the open descriptor, so
  // what is read is the regular file that was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw VoiceMapError(fmt::format("{}: cannot be read: {}", source, std::strerror(errno)));
  struct stat st {};
  std::string text;
  std::string fault;
  if (::fstat(fd, &st) != 0) {
    fault = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    fault = "not a regular file";
  } else {
    // One byte more than the limit tells a file that is too large, whatever its size said.
    text.resize(kMaxVoiceMapBytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        fault = std::strerror(errno);
        break;
      }
      if (n == 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!fault.empty())
    throw VoiceMapError(fmt::format("{}: cannot be read: {}", source, fault));
  return parse(text, voices, source);
}

std::optional<std::string> VoiceMap::voice_for(std::string_view alias) const {
  for (const VoiceAlias &a : aliases_) {
    if (a.alias == alias)
      return a.voice;
  }
  return std::nullopt;
}

} // namespace sorrely::openai
