#include "tessra/json_input.h"

#include <gtest/gtest.h>

namespace {

using tessra::JsonInputError;
using tessra::kMaxJsonDepth;
using tessra::parse_json_input;

std::string nested(std::size_t levels, const std::string &inner = "0") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i)
    text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = levels; i-- > 0;)
    text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonInput, AcceptsNestingUpToTheLimitAndRefusesOneLevelMore) {
  JsonInputError error;
  const auto at_limit = parse_json_input<nlohmann::json>(nested(kMaxJsonDepth), error);
  ASSERT_TRUE(at_limit) << error.message;
  // The value is whole: walk down to the innermost number.
  const nlohmann::json *v = &*at_limit;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i)
    v = i % 2 ? &v->at("k") : &v->at(0);
  EXPECT_EQ(*v, 0);

  for (const std::size_t levels : {kMaxJsonDepth + 1, std::size_t{200000}}) {
    SCOPED_TRACE(levels);
    const std::string text = nested(levels);
    EXPECT_FALSE(parse_json_input<nlohmann::ordered_json>(text, error));
    // Levels open with "[" and "{"k":" in turn: level 129 opens at offset 64 * 1 + 64 * 5.
    EXPECT_EQ(error.byte, 385u);
    EXPECT_EQ(error.message, "parse error at line 1, column 385: nesting deeper than 128 levels");
  }
}

TEST(JsonInput, BracketsInsideStringsDoNotCountAsNesting) {
  JsonInputError error;
  const std::string brackets(10000, '[');
  const auto value =
      parse_json_input<nlohmann::json>("{\"a\":\"" + brackets + "\\\"[\",\"b\":[]}", error);
  ASSERT_TRUE(value) << error.message;
  EXPECT_EQ(value->at("a"), brackets + "\"[");
  // A deep value after such a string is still found at its real place.
  const std::string text = "[\"[[\\\\\"," + nested(kMaxJsonDepth) + "]";
  EXPECT_FALSE(parse_json_input<nlohmann::json>(text, error));
  // One level for the outer array, then level 129 opens at 8 + 64 * 1 + 63 * 5.
  EXPECT_EQ(error.byte, 388u);
}

TEST(JsonInput, NumbersBeyondADoubleAreMalformedInput) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"1e400", "parse error at line 1, column 5: number overflow parsing '1e400'"},
      {"{\"ignored\": -1e309, \"text\": \"hi\"}",
       "parse error at line 1, column 18: number overflow parsing '-1e309'"},
      {"[0,\n 1E+999]", "parse error at line 2, column 7: number overflow parsing '1E+999'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    JsonInputError error;
    EXPECT_FALSE(parse_json_input<nlohmann::json>(c.text, error));
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(parse_json_input<nlohmann::ordered_json>(c.text, error));
    EXPECT_EQ(error.message, c.message);
  }
  JsonInputError error;
  // The largest doubles and integers beyond 64 bits (read as doubles) are fine.
  const auto big = parse_json_input<nlohmann::json>("[1.7976931348623157e308, "
                                                    "-123456789012345678901234567890]",
                                                    error);
  ASSERT_TRUE(big) << error.message;
  EXPECT_EQ(big->at(0).get<double>(), 1.7976931348623157e308);
}

TEST(JsonInput, SyntaxErrorsKeepTheParsersDescriptionWithoutTheLibraryTag) {
  const struct {
    std::string text;
    std::size_t byte;
    const char *message_start;
  } cases[] = {
      {"", 1,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input"},
      {"{oops", 2, "parse error at line 1, column 2: syntax error while parsing object key"},
      {"[1] x", 5, "parse error at line 1, column 5: syntax error while parsing value"},
      {"\"\\ud800\"", 8,
       "parse error at line 1, column 8: syntax error while parsing value - "
       "invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF"},
      {std::string("\"a\0b\"", 5), 3,
       "parse error at line 1, column 3: syntax error while "
       "parsing value - invalid string: control character U+0000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    JsonInputError error;
    EXPECT_FALSE(parse_json_input<nlohmann::json>(c.text, error));
    EXPECT_EQ(error.byte, c.byte);
    EXPECT_EQ(error.message.rfind(c.message_start, 0), 0u) << error.message;
  }
}

TEST(JsonInput, OrderedValuesKeepMemberOrder) {
  JsonInputError error;
  const auto value = parse_json_input<nlohmann::ordered_json>(R"({"z":1,"a":[true,null]})", error);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"z":1,"a":[true,null]})");
}

} // namespace
