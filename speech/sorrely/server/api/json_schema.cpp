/*
 * Turns ObjectSchema descriptions into OpenAPI components and joins a list of issues into the text
 * of a validation answer. add_component and field_schema call each other: a field that refers to
 * another schema first has that one added, then points to it with a "$ref". They share
 * `components`, which is both the output and the record of what has been visited. issues_body
 * works on text instead, since the inputs it echoes arrive already serialized.
 */
#include "sorrely/server/api/json_schema.h"

namespace sorrely::server::schema {
namespace {

using ojson = nlohmann::ordered_json;

const char *kind_name(Kind kind) {
  switch (kind) {
  case Kind::String:
    return "string";
  case Kind::Number:
    return "number";
  case Kind::Integer:
    return "integer";
  case Kind::Boolean:
    return "boolean";
  case Kind::Object:
    return "object";
  case Kind::Array:
    return "array";
  }
  return "string";
}

ojson ref_to(const ObjectSchema &schema) {
  return ojson{{"$ref", "#/components/schemas/" + schema.name}};
}

ojson field_schema(const Field &field, ojson &components) {
  ojson type;
  // A field with a referenced object schema becomes a bare "$ref"; without `ref` it falls through
  // to a plain {"type": "object"}.
  if (field.kind == Kind::Object && field.ref != nullptr) {
    add_component(*field.ref, components);
    type = ref_to(*field.ref);
  } else {
    type = ojson{{"type", kind_name(field.kind)}};
    if (field.kind == Kind::Array) {
      if (field.ref != nullptr) {
        add_component(*field.ref, components);
        type["items"] = ref_to(*field.ref);
      } else {
        type["items"] = ojson::object();
      }
      if (field.min_items)
        type["minItems"] = *field.min_items;
      if (field.max_items)
        type["maxItems"] = *field.max_items;
    }
    if (field.min_length)
      type["minLength"] = *field.min_length;
    if (field.minimum)
      type["minimum"] = *field.minimum;
    if (field.maximum)
      type["maximum"] = *field.maximum;
    if (!field.enum_values.empty())
      type["enum"] = field.enum_values;
  }

  ojson out;
  // The limits stay inside the first alternative, so null is not held to them; title, default and
  // description go beside "anyOf" and cover both.
  if (field.nullable) {
    out["anyOf"] = ojson::array({type, ojson{{"type", "null"}}});
  } else {
    out = type;
  }
  out["title"] = field.name;
  if (field.default_value)
    out["default"] = *field.default_value;
  if (!field.description.empty())
    out["description"] = field.description;
  return out;
}

} // namespace

std::string issues_body(const std::vector<Issue> &issues) {
  const auto text = [](const ojson &value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  };
  // Echoed inputs can be as large as the body: each is copied once, into a string of the final
  // size.
  std::vector<std::string> heads;
  std::size_t size = 0;
  for (const auto &issue : issues) {
    heads.push_back("{\"type\":" + text(issue.type) + ",\"loc\":" + text(issue.loc) +
                    ",\"msg\":" + text(issue.msg) + ",\"input\":");
    // The 2 covers the closing brace and a comma; the 13 added below is 11 characters of opening
    // text plus the final "]}".
    size += heads.back().size() + issue.input.size() + 2;
  }
  std::string out;
  out.reserve(size + 13);
  out += "{\"detail\":[";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0)
      out += ',';
    out += heads[i];
    // Inserted unquoted, so `input` must already be one complete JSON value.
    out += issues[i].input;
    out += '}';
  }
  out += "]}";
  return out;
}

void add_component(const ObjectSchema &schema, ojson &components) {
  if (components.contains(schema.name))
    return;
  components[schema.name] = nullptr; // placeholder first, so self-references terminate
  ojson properties = ojson::object();
  ojson required = ojson::array();
  for (const auto &field : schema.fields) {
    properties[field.name] = field_schema(field, components);
    if (field.required)
      required.push_back(field.name);
  }
  ojson out{{"title", schema.name}, {"type", "object"}, {"properties", properties}};
  if (!required.empty())
    out["required"] = required;
  if (!schema.description.empty())
    out["description"] = schema.description;
  // Looked up by name again because ordered_json keeps its members in a vector, and schemas added
  // meanwhile may have moved the placeholder.
  components[schema.name] = out;
}

} // namespace sorrely::server::schema
