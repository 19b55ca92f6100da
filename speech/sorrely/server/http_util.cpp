/*
 * Turns results and errors into JSON answers and reads request bodies for the route handlers. An
 * ApiError passes through envelope and dump_json on both of its ways out: send_error fills an
 * ordinary response, send_error_and_close one whose connection ends after it. validated_body
 * answers failures itself, as a 422 listing schema issues instead of the error envelope, so a
 * caller that gets nothing back must return without writing to the response.
 */
#include "sorrely/server/http_util.h"

#include <memory>

#include "sorrely/server/request_body.h"
#include "tessra/ascii.h"

namespace sorrely::server {
namespace {

bool is_json_content_type(const std::string &value) {
  // "application/json", "application/json; charset=utf-8", "application/merge-patch+json"
  std::string media = value.substr(0, value.find(';'));
  // "application/json ; charset=utf-8" leaves a blank before the cut, which would make the
  // comparison below fail.
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.pop_back();
  media = tessra::ascii_lower(media);
  const std::string prefix = "application/";
  if (media.rfind(prefix, 0) != 0)
    return false;
  const std::string subtype = media.substr(prefix.size());
  // The size test asks for something in front of the suffix: "merge-patch+json" passes, a bare
  // "+json" of five characters does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

void send_validation_error(httplib::Response &res, const std::vector<schema::Issue> &issues) {
  res.status = 422;
  // Moved in rather than copied: an echoed input can be as large as the body.
  res.body = schema::issues_body(issues);
  res.set_header("Content-Type", "application/json");
}

} // namespace

ApiError not_ready_error() { return {503, "not_ready", "server not ready", kServerError}; }

std::string dump_json(const nlohmann::ordered_json &value) {
  // The library's default handler throws on invalid UTF-8, so an error message that echoes such
  // bytes would end in an exception instead of an answer.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json envelope(const ApiError &error) {
  return {{"error", {{"message", error.message}, {"type", error.type}, {"code", error.code}}}};
}

void send_json(httplib::Response &res, int status, const nlohmann::ordered_json &body) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

void send_error(httplib::Response &res, const ApiError &error) {
  send_json(res, error.status, envelope(error));
}

void respond_and_close(httplib::Response &res, int status, const std::string &content_type,
                       std::string body) {
  res.status = status;
  res.body.clear();
  // Drops what a handler set earlier, so that no stale header goes out with this answer.
  res.headers.clear();
  // Has to come before the move below, which leaves `body` without its text. The marker carries
  // the true length, "0" for an empty body.
  res.set_header(kCloseMarker, std::to_string(body.size()));
  // The framework ends a connection only when writing fails, so the provider writes the whole
  // body and then reports failure: the client gets the complete answer and the socket is closed.
  auto shared = std::make_shared<std::string>(std::move(body));
  // An empty body still declares one byte: with a length of 0 the provider would not be called and
  // could not report the failure that closes the connection. The shared pointer keeps the text
  // alive after this function returns.
  res.set_content_provider(shared->empty() ? 1 : shared->size(), content_type,
                           [shared](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                             if (offset < shared->size()) {
                               sink.write(shared->data() + offset, shared->size() - offset);
                             }
                             return false;
                           });
}

void send_error_and_close(httplib::Response &res, const ApiError &error) {
  respond_and_close(res, error.status, "application/json", dump_json(envelope(error)));
}

std::optional<nlohmann::json> validated_body(const httplib::Request &req, httplib::Response &res,
                                             const schema::ObjectSchema &schema) {
  const nlohmann::ordered_json body_loc = nlohmann::ordered_json::array({"body"});
  if (req.has_header("Content-Type") &&
      !is_json_content_type(req.get_header_value("Content-Type"))) {
    // At most 256 bytes of the body are echoed. If the cut splits a character, dump_json replaces
    // the broken half.
    send_validation_error(
        res, {{body_loc, "Input should be a valid dictionary or object to extract fields from",
               "model_attributes_type", dump_json(req.body.substr(0, 256))}});
    return std::nullopt;
  }
  // Tested after the content type, so an empty body sent under a foreign type is reported as the
  // wrong type, not as missing.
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
  // A member of a local variable is not moved implicitly on return; without std::move the whole
  // JSON tree would be copied.
  return std::move(reading.value);
}

} // namespace sorrely::server
