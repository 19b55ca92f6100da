// The "/docs" page: the OpenAPI document rendered as plain HTML on the server, so the page works
// offline and loads nothing from anywhere else.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "sorrely/server/api/openapi.h"

namespace sorrely::server {
namespace {

using ojson = nlohmann::ordered_json;

// Makes text fit for element content and for attribute values in either kind of quote. Working
// byte by byte leaves UTF-8 intact, because the bytes of multi-byte characters never equal these
// ASCII ones. Text must pass through once only: a second pass would turn the ampersand of an
// entity into another entity and show it literally.
std::string escape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// A description or summary: escaped, with `backticked` spans shown as code. A backtick without
// its closing one is kept as it is.
std::string prose(const std::string &text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // For "a `b` c" the first round finds open = 2 and close = 4, emits "a " and then b as code,
    // and continues at 5; the second finds no backtick and emits " c".
    const auto open = text.find('`', at);
    const auto close = open == std::string::npos ? open : text.find('`', open + 1);
    // Covers both a text with no backtick left and an opening one without a partner, since close
    // takes npos from open in the first case. The rest is emitted unchanged apart from escaping.
    if (close == std::string::npos) {
      out += escape(text.substr(at));
      break;
    }
    out += escape(text.substr(at, open - at));
    out += "<code>" + escape(text.substr(open + 1, close - open - 1)) + "</code>";
    at = close + 1;
  }
  return out;
}

// The cast to unsigned char is required: std::toupper has undefined behaviour for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string upper(std::string text) {
  for (auto &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Keeps what follows the last slash, so "#/components/schemas/TTSRequest" gives "TTSRequest".
// Without a reference the result is empty.
std::string ref_name(const ojson &schema) {
  const std::string ref = schema.value("$ref", "");
  const auto slash = ref.rfind('/');
  return slash == std::string::npos ? ref : ref.substr(slash + 1);
}

// Returns finished HTML with names already escaped, so callers insert it as it is. A reference
// becomes a link to the heading written by schema_table(), and alternatives and array items are
// resolved by recursion: a nullable string gives "string | null", and an array of StyleInfo gives
// "array[StyleInfo]" with the name linked.
std::string type_text(const ojson &property) {
  if (property.contains("$ref")) {
    const std::string name = ref_name(property);
    return fmt::format("<a href=\"#schema-{0}\">{0}</a>", escape(name));
  }
  if (property.contains("anyOf")) {
    std::string out;
    for (const auto &option : property["anyOf"]) {
      if (!out.empty())
        out += " | ";
      out += type_text(option);
    }
    return out;
  }
  std::string type = escape(property.value("type", "any"));
  if (type == "array" && property.contains("items")) {
    type +=
        "[" + (property["items"].empty() ? std::string("any") : type_text(property["items"])) + "]";
  }
  return type;
}

// For alternatives only the first one is examined, so a nullable property must list its real type
// before null for its limits to appear. An integer from 1 to 10000 yields both bounds separated by
// a comma. The labels are already HTML entities and must not be escaped, while the enum dump
// contains quotes and is.
std::string constraints_text(const ojson &property) {
  const ojson &p = property.contains("anyOf") ? property["anyOf"][0] : property;
  std::string out;
  const auto add = [&](const char *key, const char *label) {
    if (p.contains(key))
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", label, p[key].dump());
  };
  add("minimum", "&ge;");
  add("maximum", "&le;");
  add("minLength", "min length");
  add("minItems", "min items");
  add("maxItems", "max items");
  if (p.contains("enum"))
    out += (out.empty() ? "" : ", ") + std::string("one of ") + escape(p["enum"].dump());
  return out;
}

// The heading's id has to keep the form "schema-" plus name, because the links made by type_text()
// point to it.
std::string schema_table(const std::string &name, const ojson &schema) {
  std::string html = fmt::format("<h3 id=\"schema-{0}\">{0}</h3>\n", escape(name));
  if (schema.contains("description")) {
    html += fmt::format("<p>{}</p>\n", prose(schema["description"].get<std::string>()));
  }
  const ojson required = schema.value("required", ojson::array());
  html += "<table><tr><th>Member</th><th>Type</th><th>Required</th><th>Default</th>"
          "<th>Rule</th><th>Description</th></tr>\n";
  // Held in a named variable because items() only refers to the object it walks; called on the
  // temporary from value(), it could leave the loop reading a destroyed object. The response
  // contents in operation_html() are held for the same reason.
  const ojson properties = schema.value("properties", ojson::object());
  for (const auto &[member, property] : properties.items()) {
    const bool is_required =
        std::find(required.begin(), required.end(), ojson(member)) != required.end();
    // Defaults are printed as JSON, so a string keeps its quotes and a null default shows as null,
    // while a property without a default gets an empty cell.
    html += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</"
                        "td><td>{}</td></tr>\n",
                        escape(member), type_text(property), is_required ? "yes" : "",
                        property.contains("default")
                            ? "<code>" + escape(property["default"].dump()) + "</code>"
                            : "",
                        constraints_text(property), prose(property.value("description", "")));
  }
  return html + "</table>\n";
}

// The method key is used twice: as it stands for the style class, where the page's rules match
// lower-case get and post, and in capitals for display. Since op is const, operator[] cannot add a
// missing key and requires it to exist, so optional parts are tested with contains() or read
// through value().
std::string operation_html(const std::string &path, const std::string &method, const ojson &op) {
  std::string html = fmt::format(
      "<section class=\"op\"><h2><span class=\"method {0}\">{1}</span> <code>{2}</code></h2>\n"
      "<p>{3} <small>({4})</small></p>\n",
      escape(method), escape(upper(method)), escape(path), prose(op.value("summary", "")),
      escape(op.value("operationId", "")));
  if (op.contains("parameters")) {
    for (const auto &parameter : op["parameters"]) {
      html += fmt::format("<p>Query parameter <code>{}</code>: {}</p>\n",
                          escape(parameter.value("name", "")), type_text(parameter["schema"]));
    }
  }
  if (op.contains("requestBody")) {
    html += "<p>Request body:";
    for (const auto &[type, content] : op["requestBody"]["content"].items()) {
      html += fmt::format(" <code>{}</code> {}", escape(type), type_text(content["schema"]));
    }
    html += "</p>\n";
  }
  html += "<table><tr><th>Status</th><th>Meaning</th><th>Body</th></tr>\n";
  for (const auto &[status, response] : op["responses"].items()) {
    // A response may offer several media types, which share one cell. One without content leaves
    // the cell empty.
    std::string bodies;
    const ojson contents = response.value("content", ojson::object());
    for (const auto &[type, content] : contents.items()) {
      bodies += fmt::format("<code>{}</code> {}<br>", escape(type), type_text(content["schema"]));
    }
    html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", escape(status),
                        prose(response.value("description", "")), bodies);
  }
  return html + "</table></section>\n";
}

} // namespace

std::string render_docs_html(const ojson &openapi) {
  const ojson &info = openapi["info"];
  const std::string title = info.value("title", "API");
  // Doubled braces in the style rules are fmt's spelling of a literal brace; a single one would be
  // taken as a placeholder.
  std::string html = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>{0} - API documentation</title>\n<style>\n"
      "body{{font-family:system-ui,sans-serif;margin:2rem auto;max-width:72rem;padding:0 1rem;"
      "color:#1d2330}}\n"
      "table{{border-collapse:collapse;margin:.5rem 0 1rem}}td,th{{border:1px solid #ccd;"
      "padding:.25rem .5rem;text-align:left;vertical-align:top}}\n"
      ".op{{border-top:1px solid #ccd;padding-top:.5rem}}.method{{color:#fff;padding:.1rem .4rem;"
      "border-radius:.25rem;font-size:.9em}}.get{{background:#2f7d32}}.post{{background:#1f5fa8}}\n"
      "</style></head><body>\n<h1>{0} <small>{1}</small></h1>\n<p>{2}</p>\n"
      "<p>Machine-readable description: <a href=\"{3}\">{3}</a></p>\n",
      escape(title), escape(info.value("version", "")), prose(info.value("description", "")),
      kOpenApiPath);
  // The ordered JSON type keeps insertion order, so operations and schemas appear in the order in
  // which the document was built.
  for (const auto &[path, methods] : openapi["paths"].items()) {
    for (const auto &[method, op] : methods.items())
      html += operation_html(path, method, op);
  }
  html += "<h2>Schemas</h2>\n";
  for (const auto &[name, schema] : openapi["components"]["schemas"].items()) {
    html += schema_table(name, schema);
  }
  return html + "</body></html>\n";
}

} // namespace sorrely::server
