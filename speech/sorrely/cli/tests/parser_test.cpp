/*
 * Feeds argument lists to the command-line parser inside the test process and checks the fields,
 * handler, exit status and text that come back. Most checks go through parse(), which builds a new
 * parser for its call and turns a ParseExit into a status, so a refused command line can be
 * examined like an accepted one. handler_of() then takes the plain function pointer out of the
 * result for comparison. The last test keeps one parser over several calls instead, to show that
 * nothing carries over between them.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorrely/cli/cli.h"
#include "tessra/testing/scoped_env.h"

namespace sorrely::cli {
namespace {

using Args = std::vector<std::string>;
using HandlerFn = int (*)(const ParsedArgs &);

// Holds either outcome of a parse. The args carry parsed values only while status is -1; after an
// exit they are still default-constructed, so a test should look at status first.
struct Parsed {
  ParsedArgs args;
  std::string out, err;
  int status = -1; // -1: parsing went on to a command
};

// Both streams are declared outside the try block, so text written before a ParseExit is thrown is
// still there to copy afterwards. Exceptions of other types are not caught and fail the test.
Parsed parse(const Args &args) {
  Parsed p;
  std::ostringstream out, err;
  try {
    // When parse_args throws, this assignment does not take place and p.args keeps its defaults.
    p.args = create_parser()->parse_args(args, out, err);
  } catch (const ParseExit &e) {
    // Status 0 means help was printed and 2 an argument error; both arrive here as the same
    // exception type.
    p.status = e.status;
  }
  p.out = out.str();
  p.err = err.str();
  return p;
}

// target() gives a pointer only if the stored callable has exactly the type HandlerFn. A lambda
// wrapped around the same command, or an empty function, therefore yields nullptr and fails the
// comparison.
HandlerFn handler_of(const ParsedArgs &a) {
  const HandlerFn *fn = a.func.target<HandlerFn>();
  return fn ? *fn : nullptr;
}

TEST(Parser, CommandsAndAliasesChooseTheirHandlers) {
  // The cast selects cmd_serve by its full signature, so the table entry stays unambiguous even
  // when the name has overloads.
  const HandlerFn serve = static_cast<HandlerFn>(cmd_serve);
  struct Case {
    Args args;
    // The name expected after aliases are resolved: "t" must report "tts". "synthesize" keeps its
    // own name although it shares cmd_tts, so the command and the handler are checked separately.
    const char *command;
    HandlerFn handler;
  } cases[] = {
      {{"say", "hi"}, "say", cmd_say},
      {{"tts", "hi", "-o", "a.wav"}, "tts", cmd_tts},
      {{"t", "hi", "-o", "a.wav"}, "tts", cmd_tts},
      {{"synthesize", "hi", "-o", "a.wav"}, "synthesize", cmd_tts},
      {{"s", "hi", "-o", "a.wav"}, "synthesize", cmd_tts},
      {{"list-voices"}, "list-voices", cmd_list_voices},
      {{"lv"}, "list-voices", cmd_list_voices},
      {{"info"}, "info", cmd_info},
      {{"i"}, "info", cmd_info},
      {{"download"}, "download", cmd_download},
      {{"d"}, "download", cmd_download},
      {{"version"}, "version", cmd_version},
      {{"v"}, "version", cmd_version},
      {{"serve"}, "serve", serve},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    const Parsed p = parse(c.args);
    // Stops here on a refused command line, because the fields compared below would then be mere
    // defaults.
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.args.command, c.command);
    EXPECT_EQ(handler_of(p.args), c.handler);
  }
}

TEST(Parser, SpeechCommandsTakeTheirDefaults) {
  // The same defaults must hold for each speech command; "synthesize" also spells the output
  // option in its long form.
  for (const Args &args : {Args{"tts", "hi", "-o", "a.wav"}, Args{"say", "hi"},
                           Args{"synthesize", "hi", "--output", "a.wav"}}) {
    SCOPED_TRACE(args.front());
    const ParsedArgs a = parse(args).args;
    EXPECT_EQ(a.text, "hi");
    EXPECT_EQ(a.model, "sorrely-3");
    EXPECT_EQ(a.voice, "M1");
    EXPECT_EQ(a.custom_style_path, std::nullopt);
    EXPECT_EQ(a.lang, std::nullopt);
    EXPECT_EQ(a.steps, 8);
    EXPECT_DOUBLE_EQ(a.speed, 1.05);
    EXPECT_EQ(a.max_chunk_length, std::nullopt);
    EXPECT_DOUBLE_EQ(a.silence_duration, 0.3);
    EXPECT_FALSE(a.verbose);
    // "say" was given no output file and must report none, while the two commands that write a
    // file must carry the path through.
    EXPECT_EQ(a.output, args.front() == "say" ? std::nullopt : std::optional<std::string>("a.wav"));
  }
}

TEST(Parser, SpeechOptionsAreRead) {
  // Each value differs from the default checked in the test before, so an option that is parsed
  // but not stored shows up.
  const ParsedArgs a =
      parse({"say", "Bonjour", "--model", "sorrely", "--voice", "F2", "--custom-style-path",
             "my.json", "--lang", "na", "--steps", "12", "--speed", "1.5", "--max-chunk-length",
             "200", "--silence-duration", "0", "-v"})
          .args;
  EXPECT_EQ(a.text, "Bonjour");
  EXPECT_EQ(a.model, "sorrely");
  EXPECT_EQ(a.voice, "F2");
  EXPECT_EQ(a.custom_style_path, "my.json");
  // "na" is accepted as a language and kept as text, which is different from leaving the option
  // out (nullopt).
  EXPECT_EQ(a.lang, "na");
  EXPECT_EQ(a.steps, 12);
  EXPECT_DOUBLE_EQ(a.speed, 1.5);
  EXPECT_EQ(a.max_chunk_length, 200);
  EXPECT_DOUBLE_EQ(a.silence_duration, 0.0);
  EXPECT_TRUE(a.verbose);
  // The engine, not the parser, judges ranges: 2.5 and -1 must reach it.
  EXPECT_DOUBLE_EQ(parse({"t", "x", "-o", "o.wav", "--speed", "2.5"}).args.speed, 2.5);
  // "-1" begins with a dash but must be taken as the value of the option before it, not as another
  // option.
  EXPECT_DOUBLE_EQ(
      parse({"t", "x", "-o", "o.wav", "--silence-duration", "-1"}).args.silence_duration, -1.0);
  // A repeated option keeps its last value.
  EXPECT_EQ(parse({"t", "x", "-o", "a.wav", "--voice", "F1", "--voice", "F3"}).args.voice, "F3");
}

TEST(Parser, StepCountsOfAnySizeReachTheEngine) {
  // Ranges are the engine's to judge, with the number as written; only non-integers are the
  // parser's.
  const struct {
    // The argument as typed; an optional plus sign and leading zeros are allowed.
    const char *text;
    // The value clamped to the range of int. One above the maximum, 2147483648, gives 2147483647;
    // one below the minimum gives -2147483648, written in the table as a subtraction because
    // 2147483648 is no int literal.
    int steps;
    // Set only when the number does not fit an int, with its exact digits for the error message.
    // Plus sign and leading zeros are dropped, so "+000999..." is kept as "999...", but a minus
    // sign stays.
    std::optional<std::string> beyond_int;
  } cases[] = {
      {"0", 0, std::nullopt},
      {"-7", -7, std::nullopt},
      {"+012", 12, std::nullopt},
      {"2147483647", 2147483647, std::nullopt},
      {"2147483648", 2147483647, "2147483648"},
      {"-2147483649", -2147483647 - 1, "-2147483649"},
      {"+00099999999999999999999", 2147483647, "99999999999999999999"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse({"t", "x", "-o", "o.wav", "--steps", c.text});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.args.steps, c.steps);
    EXPECT_EQ(p.args.steps_beyond_int, c.beyond_int);
  }
  // Exponents, fractions, trailing letters and a leading blank are refused, and so are an empty
  // value and a lone sign; the whole argument has to be an integer.
  for (const char *not_integer : {"1e3", "1.0", "", "-", "12a", " 3"}) {
    EXPECT_EQ(parse({"t", "x", "-o", "o.wav", "--steps", not_integer}).status, 2) << not_integer;
  }
}

TEST(Parser, ServeOptionsAndDefaults) {
  // With no options given, host, port and log level come from the parser, while cors and
  // memory_budget stay unset so that "not given" can be told from a value.
  const ParsedArgs d = parse({"serve"}).args;
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 7788);
  EXPECT_EQ(d.model, "sorrely-3");
  EXPECT_EQ(d.cors, std::nullopt);
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.memory_budget, std::nullopt);
  EXPECT_FALSE(d.verbose);
  const ParsedArgs a =
      parse({"serve", "--host", "0.0.0.0", "--port", "9000", "--model", "sorrely-2", "--cors",
             " , ", "--log-level", "debug", "--memory-budget", "1.5G", "--verbose"})
          .args;
  // The suffix G counts in powers of 1024 and fractions are allowed: 1.5 * 1024 * 1024 * 1024 =
  // 1610612736 bytes.
  EXPECT_EQ(a.memory_budget, 1610612736u);
  EXPECT_EQ(a.host, "0.0.0.0");
  EXPECT_EQ(a.port, 9000);
  EXPECT_EQ(a.model, "sorrely-2");
  // The list is handed on exactly as typed, blanks and comma included; the parser neither splits
  // nor trims it.
  EXPECT_EQ(a.cors, " , ");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_TRUE(a.verbose);
}

TEST(Parser, ServeProfileAndKeyFromOptionsOrEnvironment) {
  struct Case {
    Args args;
    // For both environment fields nullopt stands for a variable that is not set, which differs
    // from one set to the empty string.
    std::optional<std::string> compat_env;
    std::optional<std::string> key_env;
    int status; // -1: parsed
    // This and the fields below are compared only for rows that parse; in rows with status 2 they
    // are fillers.
    bool compat;
    std::optional<std::string> voice_map;
    std::optional<std::string> key;
    // Names where the key came from. The option wins over the environment: with "k1" given and
    // "k2" in the variable, the key is "k1" and the source "--api-key".
    std::string key_source;
  };
  const Case cases[] = {
      {{"serve"}, std::nullopt, std::nullopt, -1, false, std::nullopt, std::nullopt, ""},
      {{"serve", "--openai-compat", "--voice-map", "m.json", "--api-key", "k1"},
       std::nullopt,
       std::nullopt,
       -1,
       true,
       "m.json",
       "k1",
       "--api-key"},
      {{"serve"}, "1", std::nullopt, -1, true, std::nullopt, std::nullopt, ""},
      {{"serve"}, "true", std::nullopt, -1, true, std::nullopt, std::nullopt, ""},
      {{"serve"}, "0", std::nullopt, -1, false, std::nullopt, std::nullopt, ""},
      {{"serve"}, "yes", std::nullopt, -1, true, std::nullopt, std::nullopt, ""},
      {{"serve"}, "on", std::nullopt, -1, true, std::nullopt, std::nullopt, ""},
      {{"serve"}, "off", std::nullopt, -1, false, std::nullopt, std::nullopt, ""},
      {{"serve"}, "no", std::nullopt, -1, false, std::nullopt, std::nullopt, ""},
      {{"serve", "--voice-map", "m.json"}, "1", std::nullopt, -1, true, "m.json", std::nullopt, ""},
      // The profile's option without the profile, and a value that is no yes or no.
      {{"serve", "--voice-map", "m.json"}, std::nullopt, std::nullopt, 2, false, {}, {}, ""},
      {{"serve"}, "maybe", std::nullopt, 2, false, std::nullopt, std::nullopt, ""},
      {{"serve"}, std::nullopt, "k2", -1, false, std::nullopt, "k2", "SORRELY_API_KEY"},
      {{"serve", "--api-key", "k1"},
       std::nullopt,
       "k2",
       -1,
       false,
       std::nullopt,
       "k1",
       "--api-key"},
      // Set but empty: kept, so that the serve command refuses it rather than running open.
      {{"serve"}, std::nullopt, "", -1, false, std::nullopt, "", "SORRELY_API_KEY"},
  };
  for (const Case &c : cases) {
    // The dash makes an unset variable distinguishable from an empty one in a failure message.
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.compat_env.value_or("-") + " " +
                 c.key_env.value_or("-"));
    // Both guards are created before the parse, which reads the variables, and live to the end of
    // this pass of the loop.
    const tessra::test::ScopedEnv compat(kOpenAICompatEnv, c.compat_env);
    const tessra::test::ScopedEnv key(kApiKeyEnv, c.key_env);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, c.status) << p.err;
    if (c.status != -1)
      continue;
    EXPECT_EQ(p.args.openai_compat, c.compat);
    EXPECT_EQ(p.args.voice_map, c.voice_map);
    EXPECT_EQ(p.args.api_key, c.key);
    EXPECT_EQ(p.args.api_key_source, c.key_source);
  }
}

TEST(Parser, ArgumentErrorsEndWithStatusTwoAndTheUsage) {
  // Each row has one mistake, apart from which the command line would be accepted, so the error
  // can be put down to that mistake.
  const Args cases[] = {
      {"tts", "hi"},                                   // no -o
      {"tts", "-o", "a.wav"},                          // no text
      {"say", "hi", "--lang", "xx"},                   // not a language
      {"say", "hi", "--model", "sorrely-9"},           // not a model
      {"say", "hi", "--steps", "many"},                // not an integer
      {"say", "hi", "--speed", "fast"},                // not a number
      {"say", "hi", "--max-chunk-length", "1.5"},      // not an integer
      {"synthesize", "hi", "-o", "a", "--speed", "1"}, // not offered by synthesize
      {"say", "hi", "--bogus"},
      {"say", "one", "two"},
      {"version", "extra"},
      {"serve", "--port", "http"},
      {"serve", "--port", "70000"},
      {"serve", "--log-level", "loud"},
      {"serve", "--memory-budget", "lots"},
      {"serve", "--memory-budget", "0"},
      {"nonsense"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("usage: sorrely"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(": error: "), std::string::npos) << p.err;
    // Usage and error belong to the error stream; standard output stays empty for whoever pipes
    // it.
    EXPECT_EQ(p.out, "");
  }
  // The counterpart of the "xx" row: a valid code passes, so that row fails for its value and not
  // for the option.
  EXPECT_EQ(parse({"say", "hi", "--lang", "na"}).status, -1);
}

TEST(Parser, HelpIsPrintedWithStatusZero) {
  const Parsed top = parse({"--help"});
  EXPECT_EQ(top.status, 0);
  // Each part is searched on its own, so the order between parts is free, but the multi-line ones
  // also fix the line breaks and indentation inside them.
  for (const char *part :
       {"Sorrely - High-quality Text-to-Speech synthesis", "Available commands",
        "Generate speech and play it directly without saving a file",
        "(Deprecated: use tts) Generate speech from text", "list-voices", "lv",
        "Download model from HuggingFace",
        "Run a local HTTP server exposing /v1/tts (and OpenAI-compatible /v1/audio/speech)",
        "Examples:\n  # Generate and play speech directly (no file saved)\n"
        "  sorrely say 'Hello, welcome to the world!'\n\n",
        "  # Multilingual support (sorrely-3 covers 31 languages — see --lang choices)\n"
        "  sorrely say '안녕하세요! 반갑습니다.' --lang ko\n",
        "  # List available voices\n  sorrely list-voices"}) {
    EXPECT_NE(top.out.find(part), std::string::npos) << part;
  }
  // Help is answered although the text and -o, both required by this command, are absent: the
  // request for help comes before the check for missing arguments.
  const Parsed tts = parse({"t", "-h"});
  EXPECT_EQ(tts.status, 0);
  for (const char *part : {"Output WAV file", "LANG", "Default: sorrely-3",
                           "or 'na' for unknown / unsupported languages",
                           "Quality steps (default: 8, higher=better)"}) {
    EXPECT_NE(tts.out.find(part), std::string::npos) << part;
  }
  EXPECT_NE(parse({"serve", "--help"}).out.find("Model to load on startup (default: sorrely-3)"),
            std::string::npos);
}

TEST(Parser, NoCommandLeavesNoHandler) {
  const Parsed p = parse({});
  EXPECT_EQ(p.status, -1);
  // An empty command line is no parse error, so a caller must test func before calling it; an
  // empty std::function throws when called.
  EXPECT_FALSE(p.args.func);
  EXPECT_EQ(p.args.command, "");
}

TEST(Parser, OneParserParsesAgainFromTheDefaults) {
  // One parser for all the calls below, unlike parse(), which would hide values left over from an
  // earlier call.
  auto parser = create_parser();
  std::ostringstream out, err;
  (void)parser->parse_args({"say", "a", "--lang", "ko", "--steps", "3"}, out, err);
  const ParsedArgs again = parser->parse_args({"say", "b"}, out, err);
  EXPECT_EQ(again.lang, std::nullopt);
  EXPECT_EQ(again.steps, 8);
  (void)parser->parse_args({"say", "a", "--steps", "99999999999"}, out, err);
  // steps_beyond_int was set by the call just before. Left in place, it would make a later run
  // with the default of 8 steps look out of range.
  EXPECT_EQ(parser->parse_args({"say", "b"}, out, err).steps_beyond_int, std::nullopt);
}

} // namespace
} // namespace sorrely::cli
