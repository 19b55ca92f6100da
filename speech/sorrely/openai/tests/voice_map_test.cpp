// Voice aliases: the default table, and the file that replaces it, refused whole with a clear
// message for every kind of fault.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sorrely/openai/voice_map.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::openai {
namespace {

// The expected messages below list these names in this order, so a change here has to be made
// there too.
const std::vector<std::string> kVoices = {"F1", "F2", "F3", "F4", "F5",      "M1",
                                          "M2", "M3", "M4", "M5", "my-voice"};

TEST(VoiceMap, DefaultTableCoversOpenAisVoicesOnTheBuiltInOnes) {
  const VoiceMap map = VoiceMap::defaults(kVoices);
  // Every voice the default aliases point to is present, so none is dropped and the result equals
  // the whole default table.
  EXPECT_EQ(map.aliases(), default_voice_aliases());
  const char *openai_voices[] = {"alloy", "ash",  "ballad", "coral",   "echo", "fable",
                                 "nova",  "onyx", "sage",   "shimmer", "verse"};
  for (const char *v : openai_voices) {
    const auto voice = map.voice_for(v);
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(voice) << v;
    EXPECT_NE(std::find(kVoices.begin(), kVoices.end(), *voice), kVoices.end()) << v;
  }
  EXPECT_EQ(map.voice_for("alloy"), "F1");
  EXPECT_FALSE(map.voice_for("Alloy"));
  // A real voice is not an alias of itself, so looking up its name gives nothing.
  EXPECT_FALSE(map.voice_for("M1"));
  // A model with other voices keeps the aliases it can serve, and none that hides a voice.
  const VoiceMap partial = VoiceMap::defaults({"F1", "M1", "echo"});
  // An alias whose voice is missing is dropped, and so is "echo", which is itself a voice here.
  // The three left point to F1 or M1.
  EXPECT_EQ(partial.aliases(),
            (std::vector<VoiceAlias>{{"alloy", "F1"}, {"ash", "M1"}, {"verse", "M1"}}));
}

TEST(VoiceMap, AFileReplacesTheTable) {
  // The text begins with EF BB BF, the UTF-8 byte order mark, which the parser has to accept. The
  // alias "x_1-Y" uses each kind of character a name may have: both cases, a digit, an underscore
  // and a hyphen.
  const VoiceMap map = VoiceMap::parse(
      "\xEF\xBB\xBF{ \"alloy\": \"F3\",\n \"narrator\": \"my-voice\", \"x_1-Y\": \"M2\" }",
      kVoices);
  EXPECT_EQ(map.aliases(),
            (std::vector<VoiceAlias>{{"alloy", "F3"}, {"narrator", "my-voice"}, {"x_1-Y", "M2"}}));
  EXPECT_FALSE(map.voice_for("ash")); // not in the file: the default table is gone
  // An empty object is a valid map with no aliases, neither a fault nor a request for the
  // defaults.
  EXPECT_TRUE(VoiceMap::parse("{}", kVoices).aliases().empty());
}

// Every row is refused with a VoiceMapError whose message begins with the given text, so a row may
// stop early, for instance where the rest is the JSON parser's wording.
TEST(VoiceMap, FaultsAreRefusedWithTheirReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  // One character more than an alias may have; the last check of this test accepts exactly 64.
  const std::string long_alias(65, 'a');
  std::string many = "{";
  // The <= gives one entry more than the limit, a0 to a256 for a limit of 256. The aliases are
  // distinct and valid, so only their number can refuse them.
  for (std::size_t i = 0; i <= kMaxVoiceMapEntries; ++i)
    many += (i ? "," : "") + ("\"a" + std::to_string(i) + "\":\"F1\"");
  many += "}";
  // Columns count from 1: {"alloy": "F1"} takes 15 characters and a space follows, so the second
  // object is reported at column 17. The 60000 open brackets are refused as an array although they
  // never close, so the outer type is judged before the text is parsed to its end. The repeated
  // alias has to be noticed during parsing, since a finished nlohmann object holds each key once.
  const Case cases[] = {
      {"", "voice map: not JSON: parse error at line 1, column 1: syntax error while parsing "
           "value - unexpected end of input; expected '[', '{', or a literal"},
      {"alloy: F1", "voice map: not JSON: parse error at line 1, column 1"},
      {"{\"alloy\": \"F1\"} {}", "voice map: not JSON: parse error at line 1, column 17"},
      {"{\"alloy\": \"F1\xFF\"}",
       "voice map: not JSON: parse error at line 1, column 14: syntax "
       "error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"[\"alloy\", \"F1\"]",
       "voice map: must be a JSON object of alias names to voice names, got an array"},
      {"\"F1\"", "voice map: must be a JSON object of alias names to voice names, got a string"},
      {std::string(60000, '['),
       "voice map: must be a JSON object of alias names to voice names, got an array"},
      {"{\"alloy\": {\"voice\": \"F1\"}}",
       "voice map: the value of alias 'alloy' must be a voice name (a string), got an object"},
      {"{\"alloy\": [[[[\"F1\"]]]]}",
       "voice map: the value of alias 'alloy' must be a voice name (a string), got an array"},
      {"{\"alloy\": 1e400}", "voice map: not JSON: number overflow parsing '1e400'"},
      {"{\"alloy\": 3}",
       "voice map: the value of alias 'alloy' must be a voice name (a string), got a number"},
      {"{\"alloy\": null}",
       "voice map: the value of alias 'alloy' must be a voice name (a string), got null"},
      {"{\"alloy\": \"Z9\"}", "voice map: alias 'alloy' maps to 'Z9', which is not a voice of the "
                              "served model (voices: F1, F2, F3, F4, F5, M1, M2, M3, M4, M5, "
                              "my-voice)"},
      {"{\"alloy\": \"f1\"}", "voice map: alias 'alloy' maps to 'f1', which is not"},
      {"{\"alloy\": \"F1\", \"alloy\": \"F2\"}", "voice map: alias 'alloy' appears twice"},
      {"{\"M1\": \"F2\"}", "voice map: alias 'M1' is the name of a voice of the served model; a "
                           "voice cannot be an alias"},
      {"{\"my-voice\": \"F2\"}", "voice map: alias 'my-voice' is the name of a voice"},
      {"{\"\": \"F2\"}",
       "voice map: alias '' is not a valid name: it must match [A-Za-z0-9_-]{1,64}"},
      {"{\"al loy\": \"F2\"}", "voice map: alias 'al loy' is not a valid name"},
      {"{\"al\\u0000loy\": \"F2\"}", "voice map: alias 'al\\x00loy' is not a valid name"},
      {"{\"al\\nloy\": \"F2\"}", "voice map: alias 'al\\nloy' is not a valid name"},
      {"{\"caf\xC3\xA9\": \"F2\"}", "voice map: alias 'caf\xC3\xA9' is not a valid name"},
      {"{\"" + long_alias + "\": \"F2\"}", "voice map: alias '" + long_alias + "' is not a valid"},
      {many, "voice map: more than 256 aliases"},
  };
  for (const Case &c : cases) {
    // Cut to 60 characters, so that the row of 60000 brackets does not flood the output of a
    // failure.
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      VoiceMap::parse(c.text, kVoices);
      ADD_FAILURE() << "accepted";
    } catch (const VoiceMapError &e) {
      const std::string what = e.what();
      // Compares only as many characters as the row gives; the full message is printed on a
      // mismatch.
      EXPECT_EQ(what.substr(0, c.message.size()), c.message) << what;
      // Holds for the parser's own errors and for the alias with a newline in it, which must be
      // shown escaped.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  // 64 characters is still a name.
  EXPECT_NO_THROW(VoiceMap::parse("{\"" + std::string(64, 'a') + "\": \"F2\"}", kVoices));
}

// The message VoiceMap::load refuses the file with, or "accepted".
std::string load_error(const std::filesystem::path &path) {
  // Only a VoiceMapError becomes text; any other exception leaves the helper and fails the test
  // that called it.
  try {
    VoiceMap::load(path, kVoices);
  } catch (const VoiceMapError &e) {
    return e.what();
  }
  return "accepted";
}

// Covers what load adds to parse: the size bound, the kinds of file it refuses, and the path in
// its messages.
TEST(VoiceMap, FilesAreReadWithABoundAndNamedInTheMessages) {
  const tessra::test::TempDir dir("voice-map");
  const auto good = dir.write("map.json", R"({"alloy": "M4"})");
  EXPECT_EQ(VoiceMap::load(good, kVoices).voice_for("alloy"), "M4");
  // At the bound it is read.
  const auto at_bound = dir.write("bound.json", "{}" + std::string(kMaxVoiceMapBytes - 2, ' '));
  // The 2 bytes of "{}" and 65534 spaces make exactly 65536 bytes, so the bound itself is allowed.
  EXPECT_EQ(load_error(at_bound), "accepted");

  // Just over the bound: white space after a valid object, so only the size can refuse it.
  const auto large = dir.write("large.json", "{}" + std::string(kMaxVoiceMapBytes - 1, ' '));
  // Opening a FIFO to read normally blocks until a writer opens it, and none does here, so a
  // loader that waited would hang the test.
  const auto fifo = dir.path() / "fifo";
  // mkfifo returns 0 on success. Without the FIFO its row would meet a missing file and fail for
  // another reason, so the test ends here instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // Each message starts at the quote that closes the path, because the loop puts the opening words
  // and the path, known only at run time, before it.
  const Case cases[] = {
      {dir.write("bad.json", R"({"alloy": "Q"})"),
       "': alias 'alloy' maps to 'Q', which is not a voice of the served model (voices: F1, F2, "
       "F3, F4, F5, M1, M2, M3, M4, M5, my-voice)"},
      {large, "': larger than 65536 bytes"},
      {dir.path() / "missing.json", "': cannot be read: No such file or directory"},
      {dir.path(), "': cannot be read: not a regular file"},
      {fifo, "': cannot be read: not a regular file"}, // and nothing waits for a writer
  };
  // The whole message is compared here, not just its start, so nothing may follow the reason.
  for (const Case &c : cases)
    EXPECT_EQ(load_error(c.path), "voice map '" + c.path.string() + c.message);
}

} // namespace
} // namespace sorrely::openai
