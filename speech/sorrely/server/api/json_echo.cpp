#include "sorrely/server/api/json_echo.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sorrely/server/api/json_events.h"

namespace sorrely::server {
namespace {

bool needs_escape(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
}

void append_string(std::string &out, std::string_view s) {
  if (needs_escape(s)) {
    out += compact_json_scalar(nlohmann::json(std::string(s)));
    return;
  }
  // What the library writes for a string of valid UTF-8 without control characters, quotes or
  // backslashes (parsed strings are always valid UTF-8).
  out += '"';
  out += s;
  out += '"';
}

// Text kept in blocks of bounded size, so that it grows without copying what it holds and a large
// piece moves from one Text to another without being copied either.
class Text {
public:
  static constexpr std::size_t kBlock = 64 * 1024;

  void append(std::string_view s) {
    if (blocks_.empty() || blocks_.back().size() >= kBlock)
      blocks_.emplace_back();
    blocks_.back() += s;
    size_ += s.size();
  }
  void append(Text &&other) {
    if (other.size_ < kBlock) {
      for (const auto &block : other.blocks_)
        append(block);
    } else {
      for (auto &block : other.blocks_)
        blocks_.push_back(std::move(block));
      size_ += other.size_;
    }
    other = Text();
  }
  std::size_t size() const { return size_; }
  // One string; each block is given back as soon as it is copied.
  std::string take() {
    std::string out;
    out.reserve(size_);
    for (auto &block : blocks_) {
      out += block;
      std::string().swap(block);
    }
    *this = Text();
    return out;
  }

private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// Builds the text bottom-up: an array's text is appended to as its items arrive; an object's
// members are gathered and written sorted by name when it closes. A finished container's text goes
// to its parent the same way as a scalar's.
class EchoWriter {
public:
  void value(nlohmann::json &&scalar) {
    std::string text;
    if (scalar.is_string()) {
      append_string(text, scalar.get_ref<const std::string &>());
    } else {
      text = compact_json_scalar(scalar);
    }
    Text piece;
    piece.append(text);
    add(std::move(piece));
  }
  void key(std::string &&name) { frames_.back().key = std::move(name); }
  void open(bool object, std::size_t) {
    frames_.emplace_back();
    frames_.back().object = object;
    if (!object)
      frames_.back().text.append("[");
  }
  void close(std::size_t) {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.object) {
      add(write_object(frame));
    } else {
      frame.text.append("]");
      add(std::move(frame.text));
    }
  }

  std::string result() { return result_ ? result_->take() : "null"; }

private:
  // A member's name lies in the frame's `small`; so does its value when it is short, else the
  // value is `large[value_at]`.
  struct Member {
    std::size_t name_at;
    std::size_t name_size;
    std::size_t value_at;
    std::size_t value_size; // kLarge: a large value
  };
  static constexpr std::size_t kLarge = static_cast<std::size_t>(-1);

  struct Frame {
    bool object = false;
    bool empty = true;
    Text text;                   // arrays: the text so far
    std::string small;           // objects: names and short values, one after the other
    std::vector<Member> members; // objects: in the order given
    std::vector<Text> large;     // objects: values of a block or more
    std::string key;             // objects: the name of the member whose value comes next
  };

  void add(Text &&text) {
    if (frames_.empty()) {
      result_ = std::move(text);
      return;
    }
    Frame &frame = frames_.back();
    if (!frame.object) {
      if (!frame.empty)
        frame.text.append(",");
      frame.empty = false;
      frame.text.append(std::move(text));
      return;
    }
    Member m{frame.small.size(), frame.key.size(), 0, 0};
    frame.small += frame.key;
    if (text.size() < Text::kBlock) {
      m.value_at = frame.small.size();
      m.value_size = text.size();
      frame.small += text.take();
    } else {
      m.value_at = frame.large.size();
      m.value_size = kLarge;
      frame.large.push_back(std::move(text));
    }
    frame.members.push_back(m);
  }

  static Text write_object(Frame &frame) {
    const std::string_view small = frame.small;
    const auto name = [&](const Member &m) { return small.substr(m.name_at, m.name_size); };
    // Stable, so that among members of one name the last one given stays last.
    std::stable_sort(frame.members.begin(), frame.members.end(),
                     [&](const Member &a, const Member &b) { return name(a) < name(b); });
    Text out;
    out.append("{");
    bool first = true;
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
      const Member &m = frame.members[i];
      if (i + 1 < frame.members.size() && name(frame.members[i + 1]) == name(m))
        continue; // a later member of the same name replaces this one
      std::string head = first ? "" : ",";
      first = false;
      append_string(head, name(m));
      head += ':';
      out.append(head);
      if (m.value_size == kLarge) {
        out.append(std::move(frame.large[m.value_at]));
      } else {
        out.append(small.substr(m.value_at, m.value_size));
      }
    }
    out.append("}");
    return out;
  }

  std::vector<Frame> frames_;
  std::optional<Text> result_;
};

} // namespace

std::string compact_json_scalar(const nlohmann::json &scalar) {
  if (scalar.is_number_integer() && !scalar.is_number_unsigned())
    return fmt::format("{}", scalar.get<std::int64_t>());
  if (scalar.is_number_unsigned())
    return fmt::format("{}", scalar.get<std::uint64_t>());
  return scalar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json_echo(std::string_view text) {
  EchoWriter writer;
  std::size_t fault_byte = 0;
  if (!parse_json_events(text, writer, fault_byte))
    return "null";
  return writer.result();
}

} // namespace sorrely::server
