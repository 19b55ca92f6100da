/*
 * Turns results and errors into HTTP responses and checks JSON request bodies before a handler
 * reads them. Ordinary errors pass through envelope() and dump_json(), while validation failures
 * take their own 422 form. A handler calls validated_body() first and stops if it returns nullopt,
 * because the response has then already been filled in.
 */
#include "sorrely/server/api/http_util.h"

#include "sorrely/server/api/request_body.h"
#include "tessra/ascii.h"

namespace sorrely::server {
namespace {

// Parameters, trailing blanks and case are ignored: "Application/JSON ; charset=utf-8" is reduced
// to "application/json". The length test refuses a bare "+json" with nothing before it.
bool is_json_content_type(const std::string &value) {
  // "application/json", "application/json; charset=utf-8", "application/merge-patch+json"
  std::string media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.pop_back();
  media = tessra::ascii_lower(media);
  const std::string prefix = "application/";
  if (media.rfind(prefix, 0) != 0)
    return false;
  const std::string subtype = media.substr(prefix.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

void send_validation_error(http::Response &res, const std::vector<schema::Issue> &issues) {
  res.status = 422;
  // Moved in rather than copied: an echoed input can be as large as the body.
  res.body = schema::issues_body(issues);
  res.headers.set("Content-Type", "application/json");
}

} // namespace

ApiError not_ready_error() { return {503, "not_ready", "server not ready", kServerError}; }

// Compact output with UTF-8 left unescaped. Invalid UTF-8 is replaced, since the default handler
// would throw while an answer is being written.
std::string dump_json(const nlohmann::ordered_json &value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json envelope(const ApiError &error) {
  return {{"error", {{"message", error.message}, {"type", error.type}, {"code", error.code}}}};
}

void send_json(http::Response &res, int status, const nlohmann::ordered_json &body) {
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.body = dump_json(body);
}

void send_error(http::Response &res, const ApiError &error) {
  send_json(res, error.status, envelope(error));
  if (error.retry_after)
    res.headers.set("Retry-After", std::to_string(*error.retry_after));
}

// The assignment replaces the whole response, including headers set earlier, so both flags must be
// set after it.
void respond_and_close(http::Response &res, int status, const std::string &content_type,
                       std::string body) {
  res = http::Response::content(status, content_type, std::move(body));
  res.close = true;
  res.bare = true;
}

void send_error_and_close(http::Response &res, const ApiError &error) {
  respond_and_close(res, error.status, "application/json", dump_json(envelope(error)));
}

std::optional<nlohmann::json> validated_body(const http::Request &req, http::Response &res,
                                             const schema::ObjectSchema &schema) {
  const nlohmann::ordered_json body_loc = nlohmann::ordered_json::array({"body"});
  // A request without a Content-Type is let through and judged by its body alone.
  if (const std::string *type = req.headers.find("Content-Type");
      type != nullptr && !is_json_content_type(*type)) {
    // Only the first 256 bytes are echoed. The cut may split a UTF-8 character, which dump_json()
    // replaces.
    send_validation_error(
        res, {{body_loc, "Input should be a valid dictionary or object to extract fields from",
               "model_attributes_type", dump_json(req.body.substr(0, 256))}});
    return std::nullopt;
  }
  if (req.body.empty()) {
    send_validation_error(res, {{body_loc, "Field required", "missing", "null"}});
    return std::nullopt;
  }
  // Too deep, or a number beyond a double, is malformed like any syntax error.
  BodyReading reading = read_json_body(req.body, schema);
  if (!reading.issues.empty()) {
    send_validation_error(res, reading.issues);
    return std::nullopt;
  }
  return std::move(reading.value);
}

} // namespace sorrely::server
