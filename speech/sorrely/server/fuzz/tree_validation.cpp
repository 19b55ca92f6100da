/*
 * Checks a parsed JSON body against a schema by walking the tree, and trims a valid body to its
 * listed members. validate_with_tree() parses, then validate() goes through the schema's fields
 * and passes their values to check_value(), which calls validate() again for nested objects and
 * itself for array items. Problems gather in a vector of Issue instead of stopping at the first,
 * and become one {"detail": [...]} answer. listed_members() walks the same schema on its own and
 * expects a body that has passed.
 */
#include "tree_validation.h"

#include <cmath>

#include <fmt/format.h>

#include "tessra/json_input.h"

namespace sorrely::server::reference {
namespace {

using schema::Field;
using schema::Kind;
using schema::ObjectSchema;
using ojson = nlohmann::ordered_json;

// loc is the path to the value as a JSON array, such as ["body", "items", 2]; input is a copy of
// the value complained about.
struct Issue {
  ojson loc;
  std::string msg;
  std::string type;
  ojson input;
};

std::vector<Issue> validate(const ObjectSchema &schema, const nlohmann::json &value,
                            const ojson &loc);

// Whole bounds print without a fraction: 2.0 gives "2" and 0.25 gives "0.25".
std::string bound_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15)
    return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

std::size_t code_points(const std::string &s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
  // once.
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

ojson loc_with(const ojson &loc, const ojson &key) {
  ojson out = loc;
  out.push_back(key);
  return out;
}

// nlohmann::json keeps object members sorted by key, so an echoed object shows that order and not
// the order of the body.
ojson to_ordered(const nlohmann::json &value) { return ojson(value); }

void check_value(const Field &field, const nlohmann::json &value, const ojson &loc,
                 std::vector<Issue> &issues);

void check_number_range(const Field &field, double number, const nlohmann::json &value,
                        const ojson &loc, std::vector<Issue> &issues) {
  // Both bounds are inclusive: with a minimum of 1, the value 1 passes.
  if (field.minimum && number < *field.minimum) {
    issues.push_back({loc, "Input should be greater than or equal to " + bound_text(*field.minimum),
                      "greater_than_equal", to_ordered(value)});
  } else if (field.maximum && number > *field.maximum) {
    issues.push_back({loc, "Input should be less than or equal to " + bound_text(*field.maximum),
                      "less_than_equal", to_ordered(value)});
  }
}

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
    if (!value.is_number()) {
      issues.push_back({loc, "Input should be a valid number", "float_type", to_ordered(value)});
    } else {
      check_number_range(field, value.get<double>(), value, loc, issues);
    }
    return;
  case Kind::Integer:
    // 3.0 passes as an integer and goes on to the range check; 3.5 gets its own message. A boolean
    // is not a number here.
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
    // A list of the wrong length ends the check, so its items add no issues of their own.
    if (field.min_items && n < *field.min_items) {
      issues.push_back({loc,
                        fmt::format("List should have at least {} item{} after validation, not {}",
                                    *field.min_items, *field.min_items == 1 ? "" : "s", n),
                        "too_short", to_ordered(value)});
      return;
    }
    if (field.max_items && n > *field.max_items) {
      // The input is null here, while the too_short issue echoes the list.
      issues.push_back({loc,
                        fmt::format("List should have at most {} item{} after validation, not {}",
                                    *field.max_items, *field.max_items == 1 ? "" : "s", n),
                        "too_long", ojson()});
      return;
    }
    if (field.ref != nullptr) {
      // A stand-alone Object field lets check_value() judge the items, with the index added to the
      // path. A null item is an issue, since nullable is looked at only in validate(). Without a
      // ref the items are not checked.
      Field item = Field(field.name, Kind::Object).of(*field.ref);
      for (std::size_t i = 0; i < n; ++i)
        check_value(item, value[i], loc_with(loc, i), issues);
    }
    return;
  }
  }
}

std::vector<Issue> validate(const ObjectSchema &schema, const nlohmann::json &value,
                            const ojson &loc) {
  std::vector<Issue> issues;
  if (!value.is_object()) {
    issues.push_back({loc, "Input should be a valid dictionary or object to extract fields from",
                      "model_attributes_type", to_ordered(value)});
    return issues;
  }
  // Going by the schema puts issues in schema order and passes over members it does not list.
  for (const auto &field : schema.fields) {
    const ojson here = loc_with(loc, field.name);
    const auto it = value.find(field.name);
    if (it == value.end()) {
      // The input of a missing field is the object that lacks it.
      if (field.required)
        issues.push_back({here, "Field required", "missing", to_ordered(value)});
      continue;
    }
    // A null that is not allowed falls through to check_value() and is reported as a wrong type,
    // not as missing.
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

std::string dump_json(const ojson &value) {
  // Invalid UTF-8 in an echoed value becomes U+FFFD; the default handler would throw instead.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

} // namespace

TreeValidation validate_with_tree(std::string_view body, const ObjectSchema &schema) {
  const ojson body_loc = ojson::array({"body"});
  auto parsed = tessra::parse_json_input<nlohmann::json>(body);
  if (!parsed) {
    ojson loc = body_loc;
    // The parser's byte position counts from 1 and the path from 0: byte 5 gives ["body", 4]. A
    // position of 0 stays 0, which also keeps the subtraction from wrapping.
    loc.push_back(parsed.error().byte > 0 ? parsed.error().byte - 1 : 0);
    return {std::nullopt,
            dump_json(issues_to_json({{loc, "JSON decode error", "json_invalid", nullptr}}))};
  }
  const auto issues = validate(schema, *parsed, body_loc);
  if (!issues.empty())
    return {std::nullopt, dump_json(issues_to_json(issues))};
  return {std::move(*parsed), ""};
}

nlohmann::json listed_members(const nlohmann::json &value, const ObjectSchema &schema) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto &field : schema.fields) {
    // An absent member stays absent; no default is filled in. find() on a value that is not an
    // object gives end(), so such a value comes out as {}.
    const auto it = value.find(field.name);
    if (it == value.end())
      continue;
    if (field.kind == Kind::Object && it->is_object()) {
      // An object field without a schema comes out as {}, whatever it held.
      out[field.name] =
          field.ref ? listed_members(*it, *field.ref) : nlohmann::json(nlohmann::json::object());
    } else if (field.kind == Kind::Array && it->is_array()) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto &item : *it) {
        // In the same way an array without an item schema comes out empty: [1, 2] gives [].
        if (field.ref != nullptr)
          items.push_back(listed_members(item, *field.ref));
      }
      out[field.name] = items;
    } else {
      // Scalars are copied as they are, and so is a null in a nullable object or array field.
      out[field.name] = *it;
    }
  }
  return out;
}

} // namespace sorrely::server::reference
