#pragma once

// A small description of JSON object schemas, written once per request and response type. The
// same description validates request bodies (request_body.h; the 422 answer lists every failing
// member) and generates the OpenAPI components of the API documentation, so the two cannot drift
// apart.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorrely::server::schema {

enum class Kind { String, Number, Integer, Boolean, Object, Array };

struct ObjectSchema;

struct Field {
  Field(std::string field_name, Kind field_kind) : name(std::move(field_name)), kind(field_kind) {}

  // Setters for building descriptions in one expression.
  Field &require() {
    required = true;
    return *this;
  }
  Field &allow_null() {
    nullable = true;
    return *this;
  }
  Field &with_default(nlohmann::ordered_json value) {
    default_value = std::move(value);
    return *this;
  }
  Field &range(double low, double high) {
    minimum = low;
    maximum = high;
    return *this;
  }
  Field &min_len(std::size_t n) {
    min_length = n;
    return *this;
  }
  Field &item_count(std::size_t low, std::size_t high) {
    min_items = low;
    max_items = high;
    return *this;
  }
  Field &of(const ObjectSchema &schema) {
    ref = &schema;
    return *this;
  }
  Field &one_of(std::vector<std::string> values) {
    enum_values = std::move(values);
    return *this;
  }
  Field &describe(std::string text) {
    description = std::move(text);
    return *this;
  }

  std::string name;
  Kind kind;
  bool required = false;
  bool nullable = false; // null is accepted and counts as not given
  std::optional<nlohmann::ordered_json> default_value;
  std::optional<double> minimum; // numbers, both ends included
  std::optional<double> maximum;
  std::optional<std::size_t> min_length; // strings, in code points
  std::optional<std::size_t> min_items;  // arrays
  std::optional<std::size_t> max_items;
  const ObjectSchema *ref = nullptr;    // Object: its schema; Array: the schema of each item
  std::vector<std::string> enum_values; // documentation only
  std::string description;
};

struct ObjectSchema {
  std::string name;
  std::string description;
  std::vector<Field> fields;
};

// One failing member: where it is (["body", "items", 2, "speed"]), what is wrong with it, a
// machine-readable kind, and the offending input as compact JSON text (echoed from the body
// without being built as a value, see json_echo.h).
struct Issue {
  nlohmann::ordered_json loc;
  std::string msg;
  std::string type;
  std::string input;
};

// The 422 body: {"detail": [{"type", "loc", "msg", "input"}, ...]}. Request bodies are validated
// by read_json_body (request_body.h).
std::string issues_body(const std::vector<Issue> &issues);

// The OpenAPI (3.1) schema object of `schema`; nested schemas are referenced as
// "#/components/schemas/{name}" and added to `components` (with `schema` itself).
void add_component(const ObjectSchema &schema, nlohmann::ordered_json &components);

} // namespace sorrely::server::schema
