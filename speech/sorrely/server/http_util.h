#pragma once

// What every route shares on the wire: the error envelope, JSON answers, validated request
// bodies, and answers after which the connection has to be closed because the request body was
// left unread.

#include <optional>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sorrely/server/json_schema.h"

namespace sorrely::server {

inline constexpr const char *kInvalidRequest = "invalid_request_error";
inline constexpr const char *kServerError = "server_error";

struct ApiError {
  int status;
  std::string code;
  std::string message;
  std::string type = kInvalidRequest;
};

// Thrown inside a route handler to answer with the envelope; caught by guarded().
class ApiException : public std::runtime_error {
public:
  explicit ApiException(ApiError error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  const ApiError &error() const { return error_; }

private:
  ApiError error_;
};

ApiError not_ready_error();

// Compact JSON in UTF-8; bytes that are not UTF-8 (only ever from a client) become U+FFFD.
std::string dump_json(const nlohmann::ordered_json &value);

// {"error": {"message", "type", "code"}}
nlohmann::ordered_json envelope(const ApiError &error);

void send_json(httplib::Response &res, int status, const nlohmann::ordered_json &body);
void send_error(httplib::Response &res, const ApiError &error);

// Runs `body`, answering an ApiException with its envelope. Other exceptions pass on to the
// framework's generic server error.
template <typename F> void guarded(httplib::Response &res, F &&body) {
  try {
    body();
  } catch (const ApiException &e) {
    send_error(res, e.error());
  }
}

// Answers `body` and closes the connection afterwards, so that an unread request body is never
// taken for the next request. The answer carries only its content type, its length and
// "Connection: close".
void respond_and_close(httplib::Response &res, int status, const std::string &content_type,
                       std::string body);
void send_error_and_close(httplib::Response &res, const ApiError &error);

// The request body as JSON, validated against `schema`. On failure answers 422 with every
// failing member and returns nothing. A body is read as JSON when the request names no content
// type or a JSON one.
std::optional<nlohmann::json> validated_body(const httplib::Request &req, httplib::Response &res,
                                             const schema::ObjectSchema &schema);

// Markers that the response hooks of the application look for and remove before sending.
inline constexpr const char *kCloseMarker = "X-Sorrely-Internal-Close";
inline constexpr const char *kNoCorsMarker = "X-Sorrely-Internal-No-Cors";

} // namespace sorrely::server
