#include "sorrely/server/api/request_body.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "sorrely/server/api/json_echo.h"
#include "sorrely/server/api/json_events.h"

namespace sorrely::server {
namespace {

using schema::Field;
using schema::Issue;
using schema::Kind;
using schema::ObjectSchema;
using ojson = nlohmann::ordered_json;

// What was read of one value. Scalars are kept whole; an array or object keeps where its text lies
// (for the echo) and, when a schema describes it, the members or items that schema lists. Nodes
// nest only as deep as the schemas do.
struct Node {
  nlohmann::json value; // scalars; an empty array or object for containers
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string> names; // listed members given, each once
  std::vector<Node> members;      // their values, a repeated name's last
  std::vector<Node> items;        // the items kept (see Frame::keep)
  std::size_t size = 0;           // arrays: the items the body holds

  bool is_container() const { return value.is_object() || value.is_array(); }
  const Node *member(const std::string &name) const {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? nullptr : &members[static_cast<std::size_t>(it - names.begin())];
  }
};

// Builds the Node of a body: objects and arrays that a schema describes become frames whose listed
// members are kept; any other array or object is passed over by depth alone, its place recorded
// when the schema has a member there (its echo may be needed).
class PruningReader {
public:
  explicit PruningReader(const ObjectSchema &schema) : root_schema_(schema) {}

  void value(nlohmann::json &&scalar) {
    if (skip_depth_ > 0)
      return;
    const Slot slot = next_slot();
    if (slot.kept) {
      Node node;
      node.value = std::move(scalar);
      deliver(std::move(node));
    }
  }

  void key(std::string &&name) {
    if (skip_depth_ == 0)
      frames_.back().key = std::move(name);
  }

  void open(bool object, std::size_t offset) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    const Slot slot = next_slot();
    const bool read = object ? slot.object_schema != nullptr : slot.array;
    if (!slot.kept || !read) {
      // Passed over; its place is kept when it stands in a listed member.
      skip_depth_ = 1;
      skip_kept_ = slot.kept;
      skip_object_ = object;
      skip_begin_ = offset;
      return;
    }
    Frame frame;
    frame.node.value = object ? nlohmann::json::object() : nlohmann::json::array();
    frame.node.begin = offset;
    if (object) {
      frame.object = slot.object_schema;
    } else {
      frame.item = slot.item_schema;
      frame.keep = slot.item_schema == nullptr ? 0 : slot.keep;
    }
    frames_.push_back(std::move(frame));
  }

  void close(std::size_t end) {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0 && skip_kept_) {
        Node node;
        node.value = skip_object_ ? nlohmann::json::object() : nlohmann::json::array();
        node.begin = skip_begin_;
        node.end = end;
        deliver(std::move(node));
      }
      return;
    }
    Node node = std::move(frames_.back().node);
    frames_.pop_back();
    node.end = end;
    deliver(std::move(node));
  }

  Node &root() { return root_; }

private:
  // What the value about to start is to the reader.
  struct Slot {
    bool kept = false;                           // it has a place in the Node
    const ObjectSchema *object_schema = nullptr; // an object there is read against this
    bool array = false;                          // an array there is read item by item
    const ObjectSchema *item_schema = nullptr;   // ... its items against this
    std::size_t keep = 0;                        // ... keeping this many items
  };

  struct Frame {
    Node node;
    const ObjectSchema *object = nullptr; // objects: their schema
    std::string key;                      // objects: the member whose value comes next
    const ObjectSchema *item = nullptr;   // arrays: the schema of their items, if any
    std::size_t keep = 0;                 // arrays: items kept (validation reads no more)
  };

  static Slot slot_for(const Field &field) {
    Slot slot;
    slot.kept = true;
    if (field.kind == Kind::Object)
      slot.object_schema = field.ref;
    if (field.kind == Kind::Array) {
      slot.array = true;
      slot.item_schema = field.ref;
      // Validation looks at the items only when there are no more than max_items.
      slot.keep = field.max_items.value_or(std::numeric_limits<std::size_t>::max());
    }
    return slot;
  }

  Slot next_slot() {
    if (frames_.empty()) {
      Slot slot;
      slot.kept = true;
      slot.object_schema = &root_schema_;
      return slot;
    }
    Frame &frame = frames_.back();
    if (frame.object != nullptr) {
      for (const auto &field : frame.object->fields) {
        if (field.name == frame.key)
          return slot_for(field);
      }
      return {};
    }
    // An array item: read as an object of the item schema when it is kept.
    Slot slot;
    slot.kept = frame.node.size++ < frame.keep;
    slot.object_schema = frame.item;
    return slot;
  }

  void deliver(Node &&node) {
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame &frame = frames_.back();
    if (frame.object == nullptr) {
      frame.node.items.push_back(std::move(node));
      return;
    }
    auto &names = frame.node.names;
    const auto it = std::find(names.begin(), names.end(), frame.key);
    if (it != names.end()) {
      // A repeated member: the last one counts.
      frame.node.members[static_cast<std::size_t>(it - names.begin())] = std::move(node);
    } else {
      names.push_back(frame.key);
      frame.node.members.push_back(std::move(node));
    }
  }

  const ObjectSchema &root_schema_;
  std::vector<Frame> frames_;
  Node root_;
  std::size_t skip_depth_ = 0;
  bool skip_kept_ = false;
  bool skip_object_ = false;
  std::size_t skip_begin_ = 0;
};

// The checks of every member against its field, with the answer texts of the validation layer.
class Validator {
public:
  Validator(std::string_view text, std::vector<Issue> &issues) : text_(text), issues_(issues) {}

  void object(const ObjectSchema &schema, const Node &node, const ojson &loc) {
    if (!node.value.is_object()) {
      add(loc, "Input should be a valid dictionary or object to extract fields from",
          "model_attributes_type", node);
      return;
    }
    for (const auto &field : schema.fields) {
      const ojson here = loc_with(loc, field.name);
      const Node *member = node.member(field.name);
      if (member == nullptr) {
        if (field.required)
          add(here, "Field required", "missing", node);
        continue;
      }
      if (member->value.is_null() && field.nullable)
        continue;
      check(field, *member, here);
    }
  }

private:
  static std::string bound_text(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15)
      return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
  }

  static std::size_t code_points(const std::string &s) {
    std::size_t n = 0;
    for (unsigned char c : s)
      n += (c & 0xC0) != 0x80;
    return n;
  }

  static ojson loc_with(const ojson &loc, const ojson &key) {
    ojson out = loc;
    out.push_back(key);
    return out;
  }

  void add(const ojson &loc, std::string msg, const char *type, const Node &input) {
    issues_.push_back({loc, std::move(msg), type, echo(input)});
  }

  std::string echo(const Node &node) const {
    if (node.is_container())
      return compact_json_echo(text_.substr(node.begin, node.end - node.begin));
    return compact_json_scalar(node.value);
  }

  void range(const Field &field, double number, const Node &node, const ojson &loc) {
    if (field.minimum && number < *field.minimum) {
      add(loc, "Input should be greater than or equal to " + bound_text(*field.minimum),
          "greater_than_equal", node);
    } else if (field.maximum && number > *field.maximum) {
      add(loc, "Input should be less than or equal to " + bound_text(*field.maximum),
          "less_than_equal", node);
    }
  }

  void check(const Field &field, const Node &node, const ojson &loc) {
    const nlohmann::json &value = node.value;
    switch (field.kind) {
    case Kind::String:
      if (!value.is_string()) {
        add(loc, "Input should be a valid string", "string_type", node);
      } else if (field.min_length &&
                 code_points(value.get_ref<const std::string &>()) < *field.min_length) {
        add(loc,
            fmt::format("String should have at least {} character{}", *field.min_length,
                        *field.min_length == 1 ? "" : "s"),
            "string_too_short", node);
      }
      return;
    case Kind::Number:
      if (!value.is_number()) {
        add(loc, "Input should be a valid number", "float_type", node);
      } else {
        range(field, value.get<double>(), node, loc);
      }
      return;
    case Kind::Integer:
      if (!value.is_number()) {
        add(loc, "Input should be a valid integer", "int_type", node);
      } else if (value.is_number_float() &&
                 std::floor(value.get<double>()) != value.get<double>()) {
        add(loc, "Input should be a valid integer, got a number with a fractional part",
            "int_from_float", node);
      } else {
        range(field, value.get<double>(), node, loc);
      }
      return;
    case Kind::Boolean:
      if (!value.is_boolean())
        add(loc, "Input should be a valid boolean", "bool_type", node);
      return;
    case Kind::Object:
      if (!value.is_object()) {
        add(loc, "Input should be a valid dictionary or object to extract fields from",
            "model_attributes_type", node);
      } else if (field.ref != nullptr) {
        object(*field.ref, node, loc);
      }
      return;
    case Kind::Array:
      array(field, node, loc);
      return;
    }
  }

  void array(const Field &field, const Node &node, const ojson &loc) {
    if (!node.value.is_array()) {
      add(loc, "Input should be a valid list", "list_type", node);
      return;
    }
    const std::size_t n = node.size;
    if (field.min_items && n < *field.min_items) {
      add(loc,
          fmt::format("List should have at least {} item{} after validation, not {}",
                      *field.min_items, *field.min_items == 1 ? "" : "s", n),
          "too_short", node);
      return;
    }
    if (field.max_items && n > *field.max_items) {
      issues_.push_back({loc,
                         fmt::format("List should have at most {} item{} after validation, not {}",
                                     *field.max_items, *field.max_items == 1 ? "" : "s", n),
                         "too_long", "null"});
      return;
    }
    if (field.ref != nullptr) {
      const Field item = Field(field.name, Kind::Object).of(*field.ref);
      for (std::size_t i = 0; i < node.items.size(); ++i)
        check(item, node.items[i], loc_with(loc, i));
    }
  }

  std::string_view text_;
  std::vector<Issue> &issues_;
};

// The value the routes read: listed members only, nested as the schemas nest.
nlohmann::json to_json(Node &&node) {
  if (node.value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (std::size_t i = 0; i < node.names.size(); ++i)
      out[node.names[i]] = to_json(std::move(node.members[i]));
    return out;
  }
  if (node.value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (auto &item : node.items)
      out.push_back(to_json(std::move(item)));
    return out;
  }
  return std::move(node.value);
}

// Builds the kept members of an object whole; a stack of the containers being filled stands in
// for recursion.
class MemberKeeper {
public:
  explicit MemberKeeper(std::initializer_list<const char *> keep) : keep_(keep) {}

  void value(nlohmann::json &&scalar) {
    if (skip_depth_ > 0)
      return;
    if (ojson *slot = next_slot())
      *slot = std::move(scalar);
  }
  void key(std::string &&name) {
    if (skip_depth_ == 0)
      key_ = std::move(name);
  }
  void open(bool object, std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    if (stack_.empty() && !object) {
      result_ = ojson::array(); // not an object: nothing of it is used
      skip_depth_ = 1;
      return;
    }
    ojson *slot = next_slot();
    if (slot == nullptr) {
      skip_depth_ = 1;
      return;
    }
    *slot = object ? ojson::object() : ojson::array();
    stack_.push_back(slot);
  }
  void close(std::size_t) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    stack_.pop_back();
  }

  ojson &result() { return result_; }

private:
  ojson *next_slot() {
    if (stack_.empty())
      return &result_;
    ojson &container = *stack_.back();
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    const bool top = stack_.size() == 1;
    const bool kept =
        !top || std::any_of(keep_.begin(), keep_.end(), [&](const char *k) { return key_ == k; });
    return kept ? &container[key_] : nullptr;
  }

  std::initializer_list<const char *> keep_;
  std::vector<ojson *> stack_;
  std::string key_;
  ojson result_;
  std::size_t skip_depth_ = 0;
};

} // namespace

BodyReading read_json_body(std::string_view text, const ObjectSchema &schema) {
  BodyReading reading;
  const ojson body_loc = ojson::array({"body"});
  PruningReader reader(schema);
  std::size_t fault_byte = 0;
  if (!parse_json_events(text, reader, fault_byte)) {
    ojson loc = body_loc;
    loc.push_back(fault_byte > 0 ? fault_byte - 1 : 0);
    reading.issues.push_back({loc, "JSON decode error", "json_invalid", "null"});
    return reading;
  }
  Validator(text, reading.issues).object(schema, reader.root(), body_loc);
  if (reading.issues.empty())
    reading.value = to_json(std::move(reader.root()));
  return reading;
}

std::optional<ojson> read_json_members(std::string_view text,
                                       std::initializer_list<const char *> keep) {
  MemberKeeper keeper(keep);
  std::size_t fault_byte = 0;
  if (!parse_json_events(text, keeper, fault_byte))
    return std::nullopt;
  return std::move(keeper.result());
}

} // namespace sorrely::server
