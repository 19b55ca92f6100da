// A request body as the JSON routes read it, against each request schema: read against the
// schema (only listed members built), answered 422 with every failing member (and its input
// echoed) or read into a request record. Nothing may crash or throw, and the outcome must be
// exactly the one of parsing the whole body into a tree and checking that (tree_validation.h):
// the same 422 body byte for byte, or the same listed members. A body of the OpenAI-compatible
// profile that passes goes on through the profile's own readings: its format is one of the
// profile's or refused with one line, and its speed is one the engine takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sorrely/config/config.h"
#include "sorrely/openai/response_format.h"
#include "sorrely/openai/speed.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/request_body.h"
#include "tree_validation.h"

namespace {

using namespace sorrely::server;

// A schema with members of every kind, the array and object ones without a schema of their own.
const schema::ObjectSchema &every_kind() {
  using schema::Field;
  using schema::Kind;
  static const schema::ObjectSchema s{
      "EveryKind",
      "",
      {Field("b", Kind::Boolean).require(), Field("o", Kind::Object),
       Field("a", Kind::Array).item_count(0, 3), Field("n", Kind::Number).range(-1, 1),
       Field("i", Kind::Integer).allow_null(), Field("s", Kind::String).min_len(2),
       Field("t", Kind::Object).allow_null().of(schemas::batch_defaults())}};
  return s;
}

void compare_with_tree(std::string_view text, const schema::ObjectSchema &schema) {
  const auto tree = reference::validate_with_tree(text, schema);
  const BodyReading reading = read_json_body(text, schema);
  if (tree.value) {
    if (!reading.issues.empty() || reading.value != reference::listed_members(*tree.value, schema))
      std::abort();
  } else if (reading.issues.empty() || schema::issues_body(reading.issues) != tree.answer) {
    std::abort();
  }
}

void profile_readings(const OpenAISpeechRequest &request) {
  try {
    (void)sorrely::openai::profile_format(request.response_format);
  } catch (const sorrely::openai::UnsupportedProfileFormat &e) {
    if (std::string_view(e.what()).find('\n') != std::string_view::npos)
      std::abort();
  }
  if (request.speed) {
    const auto applied = sorrely::openai::engine_speed(*request.speed);
    if (!applied || *applied < sorrely::MIN_SPEED || *applied > sorrely::MAX_SPEED)
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  http::Request req;
  req.body.assign(text);
  req.headers.set("Content-Type", "application/json");
  const schema::ObjectSchema *schemas_to_try[] = {
      &schemas::tts_request(), &schemas::openai_speech_request(), &schemas::batch_request(),
      &schemas::openai_profile_speech_request()};
  for (std::size_t i = 0; i < std::size(schemas_to_try); ++i) {
    compare_with_tree(text, *schemas_to_try[i]);
    http::Response res;
    const auto body = validated_body(req, res, *schemas_to_try[i]);
    if (!body) {
      if (res.status != 422)
        std::abort();
      // The answer is JSON, and it lists at least one failing member.
      const auto answer = nlohmann::json::parse(res.body, nullptr, false);
      if (answer.is_discarded() || answer.at("detail").empty())
        std::abort();
      continue;
    }
    if (i == 0)
      (void)read_tts_request(*body);
    if (i == 1)
      (void)read_openai_speech_request(*body);
    if (i == 2)
      (void)read_batch_request(*body);
    if (i == 3)
      profile_readings(read_openai_speech_request(*body));
  }
  compare_with_tree(text, every_kind());
  return 0;
}
