// Each route's body limit against the longest request the route can use: every member given, the
// texts at the engine's length limit, every character escaped the longest way JSON allows.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/server/api/request_body.h"
#include "sorrely/server/api/routes.h"
#include "sorrely/text/languages.h"
#include "sorrely/text/utf8.h"

namespace sorrely::server {
namespace {

using nlohmann::json;

// `count` copies of U+1F600, each written as an escaped surrogate pair (12 bytes).
std::string longest_text(std::size_t count) {
  std::string out = "\"";
  out.reserve(12 * count + 2);
  for (std::size_t i = 0; i < count; ++i)
    out += "\\ud83d\\ude00";
  return out + "\"";
}

// `text` with every character written as "\u00XX" (6 bytes each).
std::string escaped(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text)
    out += fmt::format("\\u{:04x}", c);
  return out + "\"";
}

std::string longest_lang() {
  std::string longest;
  for (const auto &lang : AVAILABLE_LANGUAGES) {
    if (lang.size() > longest.size())
      longest = lang;
  }
  return escaped(longest);
}

// A style name at its longest; built-in names are shorter.
const std::string kVoice = escaped(std::string(64, 'v'));

std::string settings() {
  return fmt::format(
      R"("voice":{},"lang":{},"speed":1.0000000000000002,"steps":100.00000000000000,)"
      R"("max_chunk_length":10000.000000000000,"silence_duration":9.9999999999999982)",
      kVoice, longest_lang());
}

std::string longest_tts() {
  return "{\"text\":" + longest_text(MAX_TEXT_LENGTH) + "," + settings() +
         ",\"response_format\":" + escaped("flac") + "}";
}

std::string longest_speech() {
  return "{\"model\":" + escaped("sorrely-3") + ",\"input\":" + longest_text(MAX_TEXT_LENGTH) +
         ",\"voice\":" + kVoice + ",\"response_format\":" + escaped("flac") +
         R"(,"speed":1.0000000000000002,"lang":)" + longest_lang() +
         ",\"stream_format\":" + escaped("audio") + "}";
}

std::string longest_batch() {
  std::string body = "{\"items\":[";
  const std::string item = "{\"text\":" + longest_text(MAX_TEXT_LENGTH) + "," + settings() + "}";
  for (std::size_t i = 0; i < kMaxBatchItems; ++i)
    body += (i ? "," : "") + item;
  return body + "],\"response_format\":" + escaped("flac") + ",\"defaults\":{" + settings() + "}}";
}

// A multipart upload of a style file at the import limit, with a long boundary and name.
std::string longest_import() {
  const std::string boundary(70, 'b');
  const std::string file(MAX_STYLE_IMPORT_BYTES, ' ');
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
         std::string(64, 'n') + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(255, 'f') +
         ".json\"\r\nContent-Type: application/json\r\n\r\n" + file + "\r\n--" + boundary +
         "--\r\n";
}

TEST(BodyLimits, TheLongestUsableRequestOfEachRouteFitsWithLittleToSpare) {
  const std::string tts = longest_tts();
  const std::string speech = longest_speech();
  const std::string batch = longest_batch();
  const struct {
    const char *path;
    const std::string &body;
    const schema::ObjectSchema *schema;
  } cases[] = {
      {"/v1/tts", tts, &schemas::tts_request()},
      {"/v1/tts/stream", tts, &schemas::tts_request()},
      {"/v1/audio/speech", speech, &schemas::openai_speech_request()},
      {"/v1/tts/batch", batch, &schemas::batch_request()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // The request is valid and really at the text limit.
    const BodyReading reading = read_json_body(c.body, *c.schema);
    EXPECT_TRUE(reading.issues.empty());
    const json &parsed = reading.value;
    const json &first = parsed.contains("items") ? parsed["items"][0] : parsed;
    const std::string text = first.contains("text") ? first["text"] : first["input"];
    EXPECT_EQ(utf8::length(text), static_cast<std::size_t>(MAX_TEXT_LENGTH));

    const std::size_t limit = body_limit("POST", c.path).value_or(0);
    EXPECT_LE(c.body.size(), limit);
    EXPECT_LE(limit, c.body.size() + c.body.size() / 10);
  }
  const std::string upload = longest_import();
  EXPECT_LE(upload.size(), kStyleImportBodyLimit);
  EXPECT_LE(kStyleImportBodyLimit, upload.size() + upload.size() / 10);
  EXPECT_EQ(body_limit("POST", "/v1/styles/import"), kStyleImportBodyLimit);
}

TEST(BodyLimits, RoutesWithoutABodyGetOnlyTheRoomAndUnservedTargetsNone) {
  for (const auto &[method, path] : {std::pair{"GET", "/v1/health"},
                                     {"GET", "/v1/styles"},
                                     {"GET", "/docs"},
                                     {"GET", "/openapi.json"}}) {
    EXPECT_EQ(body_limit(method, path), kBodyRoomBytes) << method << " " << path;
  }
  for (const auto &[method, path] : {std::pair{"POST", "/v1/health"},
                                     {"GET", "/v1/tts"},
                                     {"POST", "/nowhere"},
                                     {"POST", "/v1/tts/"}}) {
    EXPECT_EQ(body_limit(method, path), std::nullopt) << method << " " << path;
  }
  // Every route that takes a body has more than the room.
  for (const auto &route : api_routes()) {
    if (route.request != nullptr) {
      EXPECT_GT(route.max_body_bytes, kBodyRoomBytes) << route.path;
    }
  }
}

// A declared length over the route's limit is refused from the head alone: 413 and the connection
// closed, without waiting for a body that never comes. At the limit the server waits for the body.
TEST(BodyLimits, ADeclaredLengthOverTheRoutesLimitIsRefusedBeforeTheBody) {
  test_support::ServerHarness server;
  const struct {
    const char *method;
    const char *path;
    std::size_t length;
    bool refused;
  } cases[] = {
      {"POST", "/v1/tts", kSynthesisBodyLimit + 1, true},
      {"POST", "/v1/audio/speech", kSynthesisBodyLimit + 1, true},
      {"POST", "/v1/tts/batch", kBatchBodyLimit + 1, true},
      {"GET", "/v1/health", kBodyRoomBytes + 1, true},
      {"POST", "/v1/tts", kSynthesisBodyLimit, false},
      {"POST", "/v1/tts/batch", kBatchBodyLimit, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.path, c.length));
    const auto reply = test_support::raw_exchange(
        server.port(),
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{{",
                    c.method, c.path, c.length),
        c.refused ? 3000 : 300, true);
    if (c.refused) {
      EXPECT_EQ(reply.status(), 413) << reply.bytes;
      EXPECT_EQ(reply.body(), R"({"detail":"Request Entity Too Large"})");
      EXPECT_TRUE(reply.closed);
    } else {
      EXPECT_TRUE(reply.bytes.empty()) << reply.bytes; // still reading the body
    }
  }
}

} // namespace
} // namespace sorrely::server
