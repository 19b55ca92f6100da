/*
 * Checks JSON values against an ObjectSchema and renders the same schemas as documentation
 * components, so both follow one set of Field data. validate hands each member that is present to
 * check_value, which calls validate again for nested objects; issues are collected, not thrown,
 * each with the path that led to it. On the other side add_component and field_schema call each
 * other in the same manner and fill one shared `components` object. Validation leaves the value as
 * it is: a default_value goes into the rendered schema only.
 */
#include "sorrely/server/json_schema.h"

#include <cmath>

#include <fmt/format.h>

namespace sorrely::server::schema {
namespace {

using ojson = nlohmann::ordered_json;

// Gives a bound as it should read in a message: 4.0 becomes "4" and 0.25 stays "0.25". From 1e15
// upwards fmt chooses the shortest text that reads back as the same double, so that 1e300 does not
// fill the message with digits.
std::string bound_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15)
    return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// Counts the bytes that do not continue a UTF-8 character, that is, those not of the form
// 10xxxxxx. "é" is C3 A9: C3 counts, A9 does not, so the length is 1, and min_length is measured
// in characters instead of bytes.
std::size_t code_points(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Works on a copy, so sibling fields can extend the same parent path. Keys are member names or
// array indexes, as in ["body", "items", 2].
ojson loc_with(const ojson &loc, const ojson &key) {
  ojson out = loc;
  out.push_back(key);
  return out;
}

// nlohmann::json keeps its members sorted by key, so an echoed object shows them in that order,
// not in the client's.
ojson to_ordered(const nlohmann::json &value) { return ojson(value); }

void check_value(const Field &field, const nlohmann::json &value, const ojson &loc,
                 std::vector<Issue> &issues);

// Both bounds are inclusive and at most one issue is added. `number` serves the comparison, while
// `value` is echoed, so an integer is shown as an integer.
void check_number_range(const Field &field, double number, const nlohmann::json &value,
                        const ojson &loc, std::vector<Issue> &issues) {
  if (field.minimum && number < *field.minimum) {
    issues.push_back({loc, "Input should be greater than or equal to " + bound_text(*field.minimum),
                      "greater_than_equal", to_ordered(value)});
  } else if (field.maximum && number > *field.maximum) {
    issues.push_back({loc, "Input should be less than or equal to " + bound_text(*field.maximum),
                      "less_than_equal", to_ordered(value)});
  }
}

// Expects the caller to have dealt with permitted nulls: `nullable` is not consulted here, so a
// null fails the type test of whatever kind the field has.
void check_value(const Field &field, const nlohmann::json &value, const ojson &loc,
                 std::vector<Issue> &issues) {
  switch (field.kind) {
  case Kind::String:
    if (!value.is_string()) {
      issues.push_back({loc, "Input should be a valid string", "string_type", to_ordered(value)});
    } else if (field.min_length &&
               code_points(value.get_ref<const std::string &>()) < *field.min_length) {
      issues.push_back({loc,
                        fmt::format("String should have at least {} character{}", *field.min_length,
                                    *field.min_length == 1 ? "" : "s"),
                        "string_too_short", to_ordered(value)});
    }
    return;
  case Kind::Number:
    // True for integers and floats alike, so 1 is accepted where 1.0 is; booleans and numeric
    // strings are not numbers.
    if (!value.is_number()) {
      issues.push_back({loc, "Input should be a valid number", "float_type", to_ordered(value)});
    } else {
      check_number_range(field, value.get<double>(), value, loc, issues);
    }
    return;
  case Kind::Integer:
    if (!value.is_number()) {
      issues.push_back({loc, "Input should be a valid integer", "int_type", to_ordered(value)});
    } else if (value.is_number_float() && std::floor(value.get<double>()) != value.get<double>()) {
      issues.push_back({loc, "Input should be a valid integer, got a number with a fractional part",
                        "int_from_float", to_ordered(value)});
    } else {
      check_number_range(field, value.get<double>(), value, loc, issues);
    }
    return;
  case Kind::Boolean:
    if (!value.is_boolean()) {
      issues.push_back({loc, "Input should be a valid boolean", "bool_type", to_ordered(value)});
    }
    return;
  case Kind::Object:
    if (!value.is_object()) {
      issues.push_back({loc, "Input should be a valid dictionary or object to extract fields from",
                        "model_attributes_type", to_ordered(value)});
    } else if (field.ref != nullptr) {
      // Passing `loc` on makes the nested paths start at the request body, so the issues can be
      // appended unchanged. An object field without a ref takes any object.
      auto nested = validate(*field.ref, value, loc);
      issues.insert(issues.end(), nested.begin(), nested.end());
    }
    return;
  case Kind::Array: {
    if (!value.is_array()) {
      issues.push_back({loc, "Input should be a valid list", "list_type", to_ordered(value)});
      return;
    }
    const std::size_t n = value.size();
    if (field.min_items && n < *field.min_items) {
      issues.push_back({loc,
                        fmt::format("List should have at least {} item{} after validation, not {}",
                                    *field.min_items, *field.min_items == 1 ? "" : "s", n),
                        "too_short", to_ordered(value)});
      // A list of the wrong length is reported once and its elements are left unchecked.
      return;
    }
    if (field.max_items && n > *field.max_items) {
      // The input is given as null here, so an overlong list is not copied into the answer.
      issues.push_back({loc,
                        fmt::format("List should have at most {} item{} after validation, not {}",
                                    *field.max_items, *field.max_items == 1 ? "" : "s", n),
                        "too_long", ojson()});
      return;
    }
    if (field.ref != nullptr) {
      // Elements are checked as if each were an object field, with the index added to the path: a
      // bad `text` in the third element of `items` is located at ["body", "items", 2, "text"]. A
      // null element is refused. Without a ref the elements are not looked at.
      Field item = Field(field.name, Kind::Object).of(*field.ref);
      for (std::size_t i = 0; i < n; ++i)
        check_value(item, value[i], loc_with(loc, i), issues);
    }
    return;
  }
  }
}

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

// Yields only the reference. The caller has to run add_component for the same schema, or the
// reference points at nothing.
ojson ref_to(const ObjectSchema &schema) {
  return ojson{{"$ref", "#/components/schemas/" + schema.name}};
}

ojson field_schema(const Field &field, ojson &components) {
  ojson type;
  // A reference stands alone here; the length, range and enum keywords are added only to types
  // written out in place.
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
        // An empty schema accepts anything, which matches check_value leaving the elements of such
        // an array alone.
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
  // The constraints stay inside the first alternative, while title, default and description go
  // beside anyOf. A nullable string becomes {"anyOf": [{"type": "string"}, {"type": "null"}],
  // "title": ...}.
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

// Returns an empty vector for a valid value. The loop runs over the schema's fields, not the
// value's members, so unknown members are ignored and issues come in schema order.
std::vector<Issue> validate(const ObjectSchema &schema, const nlohmann::json &value,
                            const ojson &loc) {
  std::vector<Issue> issues;
  if (!value.is_object()) {
    issues.push_back({loc, "Input should be a valid dictionary or object to extract fields from",
                      "model_attributes_type", to_ordered(value)});
    return issues;
  }
  for (const auto &field : schema.fields) {
    const ojson here = loc_with(loc, field.name);
    const auto it = value.find(field.name);
    if (it == value.end()) {
      // There is no value to echo for an absent member, so the enclosing object is given as the
      // input.
      if (field.required)
        issues.push_back({here, "Field required", "missing", to_ordered(value)});
      continue;
    }
    // Null and absent differ: a required nullable field may be null but must be there. A null for
    // any other field goes on and fails its type check.
    if (it->is_null() && field.nullable)
      continue;
    check_value(field, *it, here, issues);
  }
  return issues;
}

ojson issues_to_json(const std::vector<Issue> &issues) {
  ojson detail = ojson::array();
  for (const auto &issue : issues) {
    detail.push_back(ojson{
        {"type", issue.type}, {"loc", issue.loc}, {"msg", issue.msg}, {"input", issue.input}});
  }
  return ojson{{"detail", detail}};
}

// Components are known by name alone. A second schema with a name already present is not added, so
// names must be unique across the schemas of one document.
void add_component(const ObjectSchema &schema, ojson &components) {
  if (components.contains(schema.name))
    return;
  // If A refers to B and B back to A, the inner call finds A's key, returns, and field_schema
  // still writes the reference. The placeholder also fixes the order: A stands before B.
  components[schema.name] = nullptr; // placeholder first, so self-references terminate
  ojson properties = ojson::object();
  ojson required = ojson::array();
  for (const auto &field : schema.fields) {
    properties[field.name] = field_schema(field, components);
    if (field.required)
      required.push_back(field.name);
  }
  ojson out{{"title", schema.name}, {"type", "object"}, {"properties", properties}};
  // Left out when empty, since older JSON Schema drafts do not allow an empty `required` list.
  if (!required.empty())
    out["required"] = required;
  if (!schema.description.empty())
    out["description"] = schema.description;
  // Looked up again by name, because ordered_json keeps its members in a vector and the nested
  // calls may have moved them; a reference taken at the placeholder could dangle.
  components[schema.name] = out;
}

} // namespace sorrely::server::schema
