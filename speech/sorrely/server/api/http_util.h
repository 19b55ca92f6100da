#pragma once

// What every route shares on the wire: the error envelope, JSON answers, validated request
// bodies, and answers after which the connection is closed.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sorrely/server/api/json_schema.h"
#include "sorrely/server/http/message.h"

namespace sorrely::server {

inline constexpr const char *kInvalidRequest = "invalid_request_error";
inline constexpr const char *kServerError = "server_error";

struct ApiError {
  int status;
  std::string code;
  std::string message;
  std::string type = kInvalidRequest;
  std::optional<int> retry_after = std::nullopt; // seconds, sent as Retry-After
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

void send_json(http::Response &res, int status, const nlohmann::ordered_json &body);
void send_error(http::Response &res, const ApiError &error);

// Runs `body`, answering an ApiException with its envelope. Other exceptions pass on to the
// transport's generic server error.
template <typename F> void guarded(http::Response &res, F &&body) {
  try {
    body();
  } catch (const ApiException &e) {
    send_error(res, e.error());
  }
}

// Answers `body` and closes the connection afterwards. The answer carries only its content type,
// its length and "Connection: close": no layer adds headers to it.
void respond_and_close(http::Response &res, int status, const std::string &content_type,
                       std::string body);
void send_error_and_close(http::Response &res, const ApiError &error);

// The request body as JSON, validated against `schema`. On failure answers 422 with every
// failing member and returns nothing. A body is read as JSON when the request names no content
// type or a JSON one.
std::optional<nlohmann::json> validated_body(const http::Request &req, http::Response &res,
                                             const schema::ObjectSchema &schema);

} // namespace sorrely::server
