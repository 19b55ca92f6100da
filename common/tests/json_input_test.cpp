/*
 * Checks the JSON entry point for untrusted sizes and shapes of text: a nesting limit, numbers too
 * large for a double, and syntax errors. Each refusal must carry a position counted from 1 and a
 * readable message, and the same rules must hold for sorted and for ordered JSON values.
 */
#include "tessra/json_input.h"

#include <gtest/gtest.h>

namespace {

using tessra::kMaxJsonDepth;
using tessra::parse_json_input;

// Even levels are arrays and odd ones objects, and the second loop runs backwards so that the
// brackets pair up: nested(3) gives [{"k":[0]}].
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
  const auto at_limit = parse_json_input<nlohmann::json>(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  // The value is whole: walk down to the innermost number.
  const nlohmann::json *v = &*at_limit;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i)
    v = i % 2 ? &v->at("k") : &v->at(0);
  EXPECT_EQ(*v, 0);

  // Both depths share one expected position: the error belongs to the first level over the limit,
  // however much deeper the text goes.
  for (const std::size_t levels : {kMaxJsonDepth + 1, std::size_t{200000}}) {
    SCOPED_TRACE(levels);
    const std::string text = nested(levels);
    const auto parsed = parse_json_input<nlohmann::ordered_json>(text);
    ASSERT_FALSE(parsed);
    // Levels open with "[" and "{"k":" in turn: level 129 opens at offset 64 * 1 + 64 * 5.
    EXPECT_EQ(parsed.error().byte, 385u);
    // Byte and column count from 1, so the bracket at offset 384 is reported as 385.
    EXPECT_EQ(parsed.error().message,
              "parse error at line 1, column 385: nesting deeper than 128 levels");
  }
}

TEST(JsonInput, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string brackets(10000, '[');
  // The escaped quote must not end the string, or the bracket behind it would count as a level.
  const auto value = parse_json_input<nlohmann::json>("{\"a\":\"" + brackets + "\\\"[\",\"b\":[]}");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->at("a"), brackets + "\"[");
  // A deep value after such a string is still found at its real place.
  const std::string text = "[\"[[\\\\\"," + nested(kMaxJsonDepth) + "]";
  // The two backslashes are one escaped backslash, so the quote after them does close the string.
  // The outer array then makes 128 nested levels one too many.
  const auto deep = parse_json_input<nlohmann::json>(text);
  ASSERT_FALSE(deep);
  // One level for the outer array, then level 129 opens at 8 + 64 * 1 + 63 * 5.
  EXPECT_EQ(deep.error().byte, 388u);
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
    const auto plain = parse_json_input<nlohmann::json>(c.text);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, c.message);
    const auto ordered = parse_json_input<nlohmann::ordered_json>(c.text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().message, c.message);
  }
  // The largest doubles and integers beyond 64 bits (read as doubles) are fine.
  const auto big = parse_json_input<nlohmann::json>("[1.7976931348623157e308, "
                                                    "-123456789012345678901234567890]");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->at(0).get<double>(), 1.7976931348623157e308);
}

TEST(JsonInput, SyntaxErrorsKeepTheParsersDescriptionWithoutTheLibraryTag) {
  // Empty input fails at byte 1, just past its end. The lone surrogate fails at the closing quote,
  // byte 8, where a second escape had to follow. The explicit length 5 keeps the NUL in the last
  // text from cutting it short.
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
    const auto parsed = parse_json_input<nlohmann::json>(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().byte, c.byte);
    // Searching backwards from position 0 can match only at the very start, so a leading
    // "[json.exception...]" tag from the library would fail the check, while the rest of its
    // wording stays free.
    EXPECT_EQ(parsed.error().message.rfind(c.message_start, 0), 0u) << parsed.error().message;
  }
}

TEST(JsonInput, OrderedValuesKeepMemberOrder) {
  // A plain nlohmann::json sorts its keys and would dump "a" before "z".
  const auto value = parse_json_input<nlohmann::ordered_json>(R"({"z":1,"a":[true,null]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"z":1,"a":[true,null]})");
}

} // namespace
