#include "sorrely/server/http/request_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sorrely/server/http/headers.h"
#include "sorrely/server/http/target.h"

namespace sorrely::server::http {
namespace {

namespace bhttp = boost::beast::http;

// Methods outside these are refused as malformed, as the routes know none of them.
constexpr std::array<std::string_view, 9> kKnownMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"};

// 0 when the Transfer-Encoding fields of a request frame its body as chunked and nothing else;
// otherwise the status to refuse it with: 501 for codings the server does not know applied
// before chunked, 400 when chunked is not the last coding, is applied twice, or comes in HTTP/1.0
// or in several fields.
int transfer_coding_status(int version, const std::vector<std::string_view> &fields) {
  if (version == 10 || fields.size() != 1)
    return 400;
  std::vector<std::string_view> codings;
  std::string_view rest = fields[0];
  for (;;) {
    const std::size_t comma = rest.find(',');
    codings.push_back(trim_ows(rest.substr(0, comma)));
    if (comma == std::string_view::npos)
      break;
    rest = rest.substr(comma + 1);
  }
  for (std::size_t i = 0; i < codings.size(); ++i) {
    if (iequals(codings[i], "chunked") != (i + 1 == codings.size()))
      return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

} // namespace

struct RequestReader::Parsers {
  std::optional<bhttp::request_parser<bhttp::empty_body>> head;
  std::optional<bhttp::request_parser<bhttp::string_body>> body;
};

RequestReader::RequestReader(std::size_t max_head_bytes)
    : parsers_(std::make_unique<Parsers>()), max_head_bytes_(max_head_bytes) {
  auto &head = parsers_->head.emplace();
  head.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_head_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The body's limit is the route's, set once the head has been judged.
  head.body_limit(boost::none);
  head.eager(false);
}

RequestReader::~RequestReader() = default;

void RequestReader::fail(int status, std::string reason) {
  stage_ = Stage::kFailed;
  failure_status_ = status;
  failure_reason_ = std::move(reason);
  parsers_.reset();
}

std::size_t RequestReader::feed(std::string_view bytes) {
  // The parser takes a head or a body in steps (the request line, the fields, each chunk): go on
  // while it takes something.
  std::size_t total = 0;
  while (total < bytes.size()) {
    const Stage before = stage_;
    const std::size_t used = feed_once(bytes.substr(total));
    total += used;
    if (before == Stage::kHead)
      head_bytes_ += used;
    if (used == 0 || (stage_ != Stage::kHead && stage_ != Stage::kBody))
      break;
  }
  // The parser takes the field lines of a head one by one as they arrive and judges its size by
  // what it is given at once; the head as a whole is held to the limit here.
  if (stage_ == Stage::kHead && head_bytes_ + (bytes.size() - total) > max_head_bytes_)
    fail(431, std::string(reason_phrase(431)));
  return total;
}

std::size_t RequestReader::feed_once(std::string_view bytes) {
  if (bytes.empty() || (stage_ != Stage::kHead && stage_ != Stage::kBody))
    return 0;
  boost::system::error_code ec;
  const auto buffer = boost::asio::buffer(bytes.data(), bytes.size());
  if (stage_ == Stage::kHead) {
    auto &parser = *parsers_->head;
    const std::size_t used = parser.put(buffer, ec);
    if (ec == bhttp::error::need_more)
      return used;
    if (ec)
      take_head_fields();
    if (ec == bhttp::error::header_limit) {
      fail(431, std::string(reason_phrase(431)));
    } else if (ec == bhttp::error::bad_content_length ||
               ec == bhttp::error::multiple_content_length) {
      bad_length_ = true;
      fail(400, "Invalid Content-Length header");
    } else if (ec) {
      fail(400, std::string(reason_phrase(400)));
    } else if (parser.is_header_done()) {
      judge_head();
    }
    return used;
  }
  auto &parser = *parsers_->body;
  const std::size_t used = parser.put(buffer, ec);
  if (ec == bhttp::error::need_more)
    return used;
  if (ec == bhttp::error::body_limit) {
    fail(413, std::string(reason_phrase(413)));
  } else if (ec) {
    fail(400, std::string(reason_phrase(400)));
  } else if (parser.is_done()) {
    request_.body = std::move(parser.get().body());
    parsers_.reset();
    stage_ = Stage::kDone;
  }
  return used;
}

void RequestReader::take_head_fields() {
  const auto &message = parsers_->head->get();
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.version = static_cast<int>(message.version());
  request_.headers = Headers();
  for (const auto &field : message)
    request_.headers.add(std::string(field.name_string()), std::string(field.value()));
  split_target(request_);
}

void RequestReader::judge_head() {
  const auto &parser = *parsers_->head;
  take_head_fields();
  keep_alive_ = parser.keep_alive();
  chunked_ = parser.chunked();
  if (const auto length = parser.content_length())
    content_length_ = *length;

  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), request_.method) ==
      kKnownMethods.end()) {
    fail(400, std::string(reason_phrase(400)));
    return;
  }
  // HTTP/1.1 names exactly one host; two would leave the request's authority in doubt.
  const std::size_t hosts = request_.headers.count("Host");
  if (hosts > 1 || (request_.version == 11 && hosts == 0)) {
    fail(400, std::string(reason_phrase(400)));
    return;
  }
  // Only chunked is understood; a body whose framing the server cannot read must not be taken
  // for the next request.
  const auto codings = request_.headers.values("Transfer-Encoding");
  if (!codings.empty()) {
    const int status = transfer_coding_status(request_.version, codings);
    if (status != 0) {
      fail(status, std::string(reason_phrase(status)));
      return;
    }
  }
  for (const auto expect : request_.headers.values("Expect")) {
    if (iequals(trim_ows(expect), "100-continue"))
      expects_continue_ = true;
  }
  stage_ = Stage::kHeadDone;
}

void RequestReader::read_body(std::size_t limit_bytes) {
  if (stage_ != Stage::kHeadDone)
    return;
  if (!has_body()) {
    parsers_.reset();
    stage_ = Stage::kDone;
    return;
  }
  if (content_length_ && *content_length_ > limit_bytes) {
    fail(413, std::string(reason_phrase(413)));
    return;
  }
  auto &body = parsers_->body.emplace(std::move(*parsers_->head));
  parsers_->head.reset();
  body.body_limit(static_cast<std::uint64_t>(limit_bytes));
  body.eager(true);
  stage_ = Stage::kBody;
}

Request RequestReader::take() { return std::move(request_); }

} // namespace sorrely::server::http
