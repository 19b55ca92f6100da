// A request body as the JSON routes read it: parsed with the nesting bound, validated against
// each request schema, answered 422 with every failing member (and its input echoed) or read
// into a request record. Nothing may crash, throw, or answer anything but valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sorrely/server/api_schemas.h"
#include "sorrely/server/http_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace sorrely::server;
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char *>(data), size);
  req.set_header("Content-Type", "application/json");
  const schema::ObjectSchema *schemas_to_try[] = {
      &schemas::tts_request(), &schemas::openai_speech_request(), &schemas::batch_request()};
  for (std::size_t i = 0; i < 3; ++i) {
    httplib::Response res;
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
  }
  return 0;
}
