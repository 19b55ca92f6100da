// Request bodies read against their schema: the same answer as parsing the whole body into a tree
// and validating that (tree_validation.h), while what the schema does not list is never built.

#include "sorrely/server/api/request_body.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/json_echo.h"
#include "tree_validation.h"

namespace sorrely::server {
namespace {

using nlohmann::json;

std::string repeated(const std::string &piece, std::size_t times, const char *separator = ",") {
  std::string out;
  out.reserve((piece.size() + 1) * times);
  for (std::size_t i = 0; i < times; ++i) {
    if (i)
      out += separator;
    out += piece;
  }
  return out;
}

// The reader's outcome and the tree's must agree: the same 422 body byte for byte, or the same
// listed members.
void expect_same_as_tree(const std::string &body, const schema::ObjectSchema &schema) {
  const auto tree = reference::validate_with_tree(body, schema);
  const BodyReading reading = read_json_body(body, schema);
  if (tree.value) {
    EXPECT_TRUE(reading.issues.empty()) << schema::issues_body(reading.issues);
    EXPECT_EQ(reading.value, reference::listed_members(*tree.value, schema));
  } else {
    ASSERT_FALSE(reading.issues.empty()) << "accepted";
    EXPECT_EQ(schema::issues_body(reading.issues), tree.answer);
  }
}

TEST(RequestBody, AnswersExactlyAsTheWholeTreeDid) {
  const std::string deep_at_limit = std::string(126, '[') + "{}" + std::string(126, ']');
  const struct {
    const schema::ObjectSchema &schema;
    std::string body;
  } cases[] = {
      // Valid, with unknown members of every kind beside the listed ones.
      {schemas::tts_request(), R"({"text":"Hi","x":[1,{"a":[]}],"voice":"F1","voice":"M2"})"},
      {schemas::tts_request(), R"({"text":"Hi","x":)" + deep_at_limit + "}"},
      {schemas::batch_request(),
       R"({"items":[{"text":"a","y":{}}],"defaults":{"speed":1,"z":[]}})"},
      {schemas::tts_request(), "\xef\xbb\xbf{\"text\":\"after a byte order mark\"}"},
      // Echoes of objects: members sorted by name, a repeated name keeps its last value.
      {schemas::tts_request(), R"({"z":{"b":1,"a":[2,{"d":1,"c":2,"d":3}]},"b":"x","b":null})"},
      {schemas::openai_speech_request(), R"({"\u00e9":1,"E":2,"e":"\u0001\"\\","input":""})"},
      // Listed members of the wrong kind, containers included.
      {schemas::tts_request(), R"({"text":{"a":[1,2]},"speed":[0.5],"steps":{"x":1},"lang":[[]]})"},
      {schemas::batch_request(), R"({"items":[{"text":""},7,[1,[2]],null,{"x":1}],"defaults":[]})"},
      {schemas::batch_request(), R"({"items":[],"defaults":{"steps":0.5,"speed":"1"}})"},
      {schemas::batch_request(), R"({"items":[)" + repeated(R"({"x":[1]})", 65) + "]}"},
      {schemas::tts_request(), R"([{"text":"x"},[1,2,[3]],"z"])"},
      {schemas::tts_request(), R"("text")"},
      // Numbers in every notation, and the ones that are malformed.
      {schemas::tts_request(),
       R"({"text":"x","speed":1E0,"steps":8.0,"max_chunk_length":18446744073709551615,
           "silence_duration":-0.0})"},
      {schemas::tts_request(), R"({"speed":1e5,"x":[1e308,-1e-320,12345678901234567890,1e5]})"},
      {schemas::tts_request(), R"({"text":"x","x":1e309})"},
      // Malformed, too deep, or followed by more.
      {schemas::tts_request(),
       R"({"text":"x","x":)" + std::string(127, '[') + "{}" + std::string(127, ']') + "}"},
      {schemas::batch_request(), R"({"items":[{"text":)" + std::string(200, '[')},
      {schemas::tts_request(), R"({"text":"hi"} {})"},
      {schemas::tts_request(), R"({"text":"hi",})"},
      {schemas::tts_request(), "{\"text\":\"\\ud800\"}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 200));
    expect_same_as_tree(c.body, c.schema);
  }
}

TEST(RequestBody, EchoesArePlainCompactJsonHoweverDeep) {
  EXPECT_EQ(compact_json_echo(" { \"b\" : [ 1 , 2.50 ] , \"a\" : { } } "),
            R"({"a":{},"b":[1,2.5]})");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(compact_json_echo(deep), deep);
  EXPECT_EQ(compact_json_echo(std::string(129, '[') + std::string(129, ']')), "null");
}

// The process's address space in bytes, from /proc.
std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
#define TESSRA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSRA_ADDRESS_SANITIZER 1
#endif
#endif

// Runs `work` in a child process whose address space may grow by `allowance` bytes beyond what
// it already holds; its exit status (0: done, 5: out of memory, 9: no cap).
int run_with_address_space_cap(std::size_t allowance, const std::function<int()> &work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlim_t cap = address_space() + allowance;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
      ::_exit(9);
    try {
      ::_exit(work());
    } catch (const std::bad_alloc &) {
      ::_exit(5);
    }
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A 16 MiB body whose unknown member is an array of 8 million numbers: a tree of it takes more
// than 32 times the body (and ends the process when memory runs out while it is destroyed). Read
// against the schema it takes next to nothing beside the body; refused for the missing text, the
// answer echoes the whole body, which takes a few times its size.
TEST(RequestBody, ABodyCostsAboutItsOwnSize) {
#ifdef TESSRA_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any cap allows";
#else
  const std::size_t numbers = 8u << 20;
  const std::string unknown = "\"x\":[" + repeated("0", numbers) + "]";
  const std::string valid = "{\"text\":\"hi\"," + unknown + "}";
  const std::string missing = "{" + unknown + "}";
  const auto accept = [&] {
    return read_json_body(valid, schemas::tts_request()).issues.empty() ? 0 : 3;
  };
  const auto refuse = [&] {
    const auto issues = read_json_body(missing, schemas::tts_request()).issues;
    const std::string answer = schema::issues_body(issues);
    const bool echoed = issues.size() == 1 && issues[0].input == missing;
    return echoed && answer.size() > missing.size() ? 0 : 4;
  };
  EXPECT_EQ(run_with_address_space_cap(valid.size() / 2, accept), 0)
      << "3: refused, 5: out of memory";
  EXPECT_EQ(run_with_address_space_cap(4 * missing.size(), refuse), 0)
      << "4: not the one missing member with the body echoed, 5: out of memory";
#endif
}

} // namespace
} // namespace sorrely::server
