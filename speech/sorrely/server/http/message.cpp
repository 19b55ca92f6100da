/*
 * Gives the request, its query and the answer their small behaviours. Query lookups scan the
 * parameters in order, so the first of a repeated name wins in get, while values returns them all.
 * Both detail_answer forms end in Response::content, the one without a text taking it from
 * reason_phrase.
 */
#include "sorrely/server/http/message.h"

#include <fmt/format.h>

namespace sorrely::server::http {

void Query::add(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

bool Query::has(std::string_view name) const {
  for (const auto &[key, value] : params_) {
    if (key == name)
      return true;
  }
  return false;
}

std::string Query::get(std::string_view name) const {
  for (const auto &[key, value] : params_) {
    if (key == name)
      return value;
  }
  // A parameter given with an empty value reads the same as a missing one here; has tells them
  // apart.
  return {};
}

std::vector<std::string_view> Query::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto &[key, value] : params_) {
    if (key == name)
      out.emplace_back(value);
  }
  return out;
}

std::string Request::version_text() const {
  // The version is a two-digit number: 11 gives 11 / 10 = 1 and 11 % 10 = 1, so "HTTP/1.1".
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

bool Request::has_body_framing() const {
  if (headers.has("Transfer-Encoding"))
    return true;
  const std::string *length = headers.find("Content-Length");
  // The length is not parsed, so a huge one cannot overflow. A character other than zero, space or
  // tab counts as a body: "0", "000" and an empty value give false, "10" gives true because of its
  // 1.
  return length && length->find_first_not_of("0 \t") != std::string::npos;
}

Response Response::content(int status, std::string content_type, std::string body) {
  Response res;
  res.status = status;
  res.headers.set("Content-Type", std::move(content_type));
  res.body = std::move(body);
  return res;
}

std::string_view reason_phrase(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 422:
    return "Unprocessable Entity";
  case 431:
    return "Request Header Fields Too Large";
  case 499:
    return "Client Closed Request";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 503:
    return "Service Unavailable";
  case 505:
    return "HTTP Version Not Supported";
  default:
    // Unlisted codes still get a phrase: 502 gives "Internal Server Error", 418 gives "Error".
    return status >= 500 ? "Internal Server Error" : "Error";
  }
}

Response detail_answer(int status) { return detail_answer(status, reason_phrase(status)); }

Response detail_answer(int status, std::string_view detail) {
  std::string escaped;
  for (const char c : detail) {
    // A quote or backslash would end or distort the JSON string, so each gets a backslash before
    // it. Other characters are copied unchanged, so detail must hold no line breaks or other
    // control characters.
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c;
  }
  return Response::content(status, "application/json",
                           fmt::format("{{\"detail\":\"{}\"}}", escaped));
}

} // namespace sorrely::server::http
