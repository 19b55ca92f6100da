/*
 * Checks how JSON request bodies are judged against the API's schemas, how accepted ones are read
 * into request structures, and how the same API is described in the OpenAPI document and its HTML
 * page. No server runs: the functions are called directly on literal text. Validation comes first,
 * as read_json_body yields a list of issues that is empty for an accepted body, and the readers
 * are then given parsed JSON of a valid shape. The page is rendered from the OpenAPI document, so
 * a change there can break the page's tests as well.
 */
#include "sorrely/server/api/json_schema.h"

#include <gtest/gtest.h>

#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/openapi.h"
#include "sorrely/server/api/request_body.h"

namespace sorrely::server {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Turns each issue into one string, its place as compact JSON and then its type, so a missing text
// reads `["body","text"] missing`. The order of the issues is kept, and an empty result means that
// the body was accepted.
std::vector<std::string> failing_locs(const schema::ObjectSchema &s, const std::string &body) {
  std::vector<std::string> out;
  for (const auto &issue : read_json_body(body, s).issues) {
    out.push_back(issue.loc.dump() + " " + issue.type);
  }
  return out;
}

// For 2 this gives `[{"text":"x"},{"text":"x"}]`, and for 0 an empty array. The items are valid,
// so only their number can cause an issue.
std::string items_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"text":"x"})";
  return out + "]";
}

TEST(RequestValidation, AcceptsEveryMemberAtItsLimits) {
  // The limits themselves are allowed: speed 0.7 and 2.0, silence 0.0 and 10, and 64 items. A
  // whole number written as 1.0 passes for steps, text of nothing but blanks counts as text, and
  // unknown members are ignored. A null voice is accepted in a batch item, though the single
  // request refuses it.
  const struct {
    const schema::ObjectSchema &schema;
    std::string body;
  } cases[] = {
      {schemas::tts_request(), R"({"text":"Hello"})"},
      {schemas::tts_request(),
       R"({"text":"x","voice":"F1","lang":null,"speed":0.7,"steps":100,"max_chunk_length":1,
           "silence_duration":0.0,"response_format":null,"unknown":[1]})"},
      {schemas::tts_request(), R"({"text":"   ","speed":2.0,"steps":1.0,"silence_duration":10})"},
      {schemas::openai_speech_request(), R"({"model":"tts-1","input":"hi","speed":null})"},
      {schemas::batch_request(), R"({"items":)" + items_json(64) + "}"},
      {schemas::batch_request(),
       R"({"items":[{"text":"a","voice":null}],"defaults":{"voice":"F1","steps":null}})"},
      {schemas::batch_request(), R"({"items":[{"text":"a"}],"defaults":null})"},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(failing_locs(c.schema, c.body).empty()) << c.body;
  }
}

TEST(RequestValidation, ListsEveryFailingMemberWithItsPlace) {
  // Just outside the limits, or of the wrong kind. Numbers in strings and booleans are not
  // converted, so "1.0" and true both fail for speed, and 2.5 steps fail where 1.0 passed. In a
  // list the place includes the index from 0, so the empty text of the second item is reported at
  // 1.
  const struct {
    const schema::ObjectSchema &schema;
    std::string body;
    std::vector<std::string> failures;
  } cases[] = {
      {schemas::tts_request(), R"({})", {R"(["body","text"] missing)"}},
      {schemas::tts_request(), R"({"text":""})", {R"(["body","text"] string_too_short)"}},
      {schemas::tts_request(), R"({"text":5})", {R"(["body","text"] string_type)"}},
      {schemas::tts_request(), R"({"text":"x","voice":null})", {R"(["body","voice"] string_type)"}},
      {schemas::tts_request(),
       R"({"text":"x","speed":0.69})",
       {R"(["body","speed"] greater_than_equal)"}},
      {schemas::tts_request(),
       R"({"text":"x","speed":2.01})",
       {R"(["body","speed"] less_than_equal)"}},
      {schemas::tts_request(), R"({"text":"x","speed":"1.0"})", {R"(["body","speed"] float_type)"}},
      {schemas::tts_request(), R"({"text":"x","speed":true})", {R"(["body","speed"] float_type)"}},
      {schemas::tts_request(),
       R"({"text":"x","steps":0})",
       {R"(["body","steps"] greater_than_equal)"}},
      {schemas::tts_request(),
       R"({"text":"x","steps":101})",
       {R"(["body","steps"] less_than_equal)"}},
      {schemas::tts_request(),
       R"({"text":"x","steps":2.5})",
       {R"(["body","steps"] int_from_float)"}},
      {schemas::tts_request(),
       R"({"text":"x","max_chunk_length":0})",
       {R"(["body","max_chunk_length"] greater_than_equal)"}},
      {schemas::tts_request(),
       R"({"text":"x","silence_duration":10.5})",
       {R"(["body","silence_duration"] less_than_equal)"}},
      {schemas::tts_request(),
       R"({"text":"x","lang":1,"response_format":[]})",
       {R"(["body","lang"] string_type)", R"(["body","response_format"] string_type)"}},
      {schemas::tts_request(), R"([1])", {R"(["body"] model_attributes_type)"}},
      {schemas::openai_speech_request(),
       R"({"input":""})",
       {R"(["body","model"] missing)", R"(["body","input"] string_too_short)"}},
      {schemas::batch_request(), R"({"items":[]})", {R"(["body","items"] too_short)"}},
      {schemas::batch_request(),
       R"({"items":)" + items_json(65) + "}",
       {R"(["body","items"] too_long)"}},
      {schemas::batch_request(), R"({"items":{}})", {R"(["body","items"] list_type)"}},
      {schemas::batch_request(),
       R"({"items":[{"text":"a"},{"text":""},7]})",
       {R"(["body","items",1,"text"] string_too_short)",
        R"(["body","items",2] model_attributes_type)"}},
      {schemas::batch_request(),
       R"({"items":[{"text":"a"}],"defaults":{"speed":3}})",
       {R"(["body","defaults","speed"] less_than_equal)"}},
  };
  for (const auto &c : cases) {
    // Compares whole lists, so an extra issue, a missing one or a changed order fails. One bad
    // member must not hide the next: a body without a model and with an empty input reports both.
    EXPECT_EQ(failing_locs(c.schema, c.body), c.failures) << c.body;
  }
}

TEST(RequestValidation, IssuesSerialiseAsAListOfFailingMembers) {
  const auto issues = read_json_body(R"({"speed":5})", schemas::tts_request()).issues;
  const ojson body = ojson::parse(schema::issues_body(issues));
  // Must stop the test when the count is wrong, because indexing a const JSON array past its end
  // is undefined.
  ASSERT_EQ(body["detail"].size(), 2u);
  EXPECT_EQ(body["detail"][0]["loc"], ojson::parse(R"(["body","text"])"));
  EXPECT_EQ(body["detail"][0]["msg"], "Field required");
  // The body has speed 5 and no text, hence two entries. The limit appears as "2" although speed
  // is a fractional number, and the refused value is repeated under "input".
  EXPECT_EQ(body["detail"][1]["msg"], "Input should be less than or equal to 2");
  EXPECT_EQ(body["detail"][1]["input"], 5);
}

TEST(ReadRequests, ReadValidatedBodiesWithAbsentAndNullAsNotGiven) {
  // An absent voice becomes "M1", while a null lang and an absent max_chunk_length both stay
  // unset. The steps value 12.0 is read as the integer 12. The format keeps its blanks and
  // capitals, so reading does not tidy it up.
  const auto tts = read_tts_request(json::parse(
      R"({"text":"Hi","lang":null,"speed":1.5,"steps":12.0,"response_format":" FLAC "})"));
  EXPECT_EQ(tts.text, "Hi");
  EXPECT_EQ(tts.voice, "M1");
  EXPECT_FALSE(tts.settings.lang.has_value());
  EXPECT_EQ(tts.settings.speed, 1.5);
  EXPECT_EQ(tts.settings.steps, 12);
  EXPECT_FALSE(tts.settings.max_chunk_length.has_value());
  EXPECT_EQ(tts.response_format, " FLAC ");

  const auto batch =
      read_batch_request(json::parse(R"({"items":[{"text":"a","voice":"F2","silence_duration":0}],
                      "defaults":{"voice":"F1","lang":"ko"}})"));
  ASSERT_EQ(batch.items.size(), 1u);
  // Item and defaults are kept apart: the item still says F2, the defaults F1, and nothing is
  // merged at this stage. A silence of 0 counts as given, which must stay distinct from a value
  // left out.
  EXPECT_EQ(batch.items[0].voice, "F2");
  EXPECT_EQ(batch.items[0].settings.silence_duration, 0.0);
  EXPECT_EQ(batch.defaults.voice, "F1");
  EXPECT_EQ(batch.defaults.settings.lang, "ko");
}

TEST(OpenApiDocument, DescribesEveryRouteAndTheSchemasItUses) {
  const ojson &doc = openapi_document();
  EXPECT_EQ(doc["info"]["title"], "Sorrely TTS");
  EXPECT_EQ(doc["info"]["version"], "1.3.1");
  for (const char *path : {"/v1/health", "/v1/styles", "/v1/styles/import", "/v1/tts",
                           "/v1/audio/speech", "/v1/tts/batch"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  const ojson &tts = doc["components"]["schemas"]["TTSRequest"];
  EXPECT_EQ(tts["required"], ojson::array({"text"}));
  // A member that may be null is described by alternatives under anyOf, and the limits sit on the
  // first, the number. The 0.7 is the same minimum that validation applies.
  EXPECT_EQ(tts["properties"]["speed"]["anyOf"][0]["minimum"], 0.7);
  EXPECT_EQ(tts["properties"]["voice"]["default"], "M1");
  const ojson &batch = doc["components"]["schemas"]["BatchRequest"];
  EXPECT_EQ(batch["properties"]["items"]["maxItems"], 64);
  EXPECT_EQ(batch["properties"]["items"]["items"]["$ref"], "#/components/schemas/BatchItem");
  for (const char *name :
       {"BatchItem", "BatchDefaults", "ErrorEnvelope", "ErrorDetail", "HealthResponse",
        "StylesResponse", "StyleInfo", "StyleImportJSON", "StyleImportResponse", "BatchResponse",
        "BatchResultItem", "OpenAISpeechRequest", "HTTPValidationError"}) {
    // References such as the one to BatchItem above resolve by name in this table, so renaming a
    // schema here without its references would leave them pointing nowhere.
    EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
  }
  EXPECT_TRUE(doc["paths"]["/v1/tts"]["post"]["responses"]["200"]["content"].contains("audio/ogg"));
}

TEST(DocsPage, IsSelfContainedAndListsTheRoutes) {
  const std::string html = render_docs_html(openapi_document());
  EXPECT_NE(html.find("<title>Sorrely TTS"), std::string::npos);
  EXPECT_NE(html.find("/v1/audio/speech"), std::string::npos);
  EXPECT_NE(html.find("id=\"schema-TTSRequest\""), std::string::npos);
  // These searches cover the whole page, so a full address written out in a description would fail
  // them just as a loaded resource would.
  EXPECT_EQ(html.find("http://"), std::string::npos); // nothing loaded from elsewhere
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(DocsPage, ShowsBacktickedWordsAsCodeAndEscapesThem) {
  // Five backticks: two pairs and one left over, which must stay as it is. The document has no
  // paths, schemas or version, so rendering has to cope with those gaps.
  ojson doc = {{"info", {{"title", "T"}, {"description", "Send `file` or `<b>`; a lone ` stays"}}},
               {"paths", ojson::object()},
               {"components", {{"schemas", ojson::object()}}}};
  const std::string html = render_docs_html(doc);
  // The word inside the backticks is escaped but the code tags are not. Escaping the text after
  // the tags were put in would turn the tags themselves into visible text.
  EXPECT_NE(html.find("Send <code>file</code> or <code>&lt;b&gt;</code>; a lone ` stays"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("`file`"), std::string::npos);
}

} // namespace
} // namespace sorrely::server
