/*
 * Checks how the serve command turns parsed arguments into server settings, start-up lines,
 * warnings and errors. A callback stands in for the server: cmd_serve hands it the settings, and
 * the tests compare them with the exact text on both streams. The serve helper gathers all this
 * for runs that should return, while tests that expect an exception call cmd_serve directly.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorrely/cli/cli.h"

namespace sorrely::cli {
namespace {

TEST(SplitOrigins, SplitsAtCommasTrimsAndDropsEmptyPieces) {
  // Spaces and tabs around a piece are trimmed before the emptiness check, so " , " gives no
  // origins, just like ",,,".
  struct Case {
    std::string cors;
    std::vector<std::string> expected;
  } cases[] = {
      {"http://localhost:3000", {"http://localhost:3000"}},
      {"http://a:1,https://b", {"http://a:1", "https://b"}},
      {" http://a:1 ,\thttps://b ,", {"http://a:1", "https://b"}},
      {" , ", {}},
      {",,,", {}},
      {"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(split_origins(c.cors), c.expected) << c.cors;
}

// What one cmd_serve call left behind; calls is a vector so that a test can tell one server start
// from none or several.
struct ServeRun {
  int status;
  std::string out, err;
  std::vector<ServeSettings> calls;
};

ServeRun serve(const ParsedArgs &args) {
  ServeRun r;
  std::ostringstream out, err;
  // The callback copies the settings, so they can still be examined after cmd_serve has returned.
  r.status = cmd_serve(
      args, [&r](const ServeSettings &settings) { r.calls.push_back(settings); }, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(Serve, PrintsTheStartUpLinesAndRunsTheServerWithTheSettings) {
  ParsedArgs a;
  a.port = 7788;
  // The space after the first comma and the trailing comma must not reach the settings: two
  // origins are expected, not three.
  a.cors = "http://localhost:3000, http://127.0.0.1:3000,";
  const ServeRun r = serve(a);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sorrely serve listening on http://127.0.0.1:7788\n"
                   "  docs:  http://127.0.0.1:7788/docs\n"
                   "  model: sorrely-3\n");
  EXPECT_EQ(r.err, "");
  // This has to be an ASSERT, because the lines below index calls[0], which is undefined behaviour
  // on an empty vector.
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].host, "127.0.0.1");
  EXPECT_EQ(r.calls[0].port, 7788);
  EXPECT_EQ(r.calls[0].model, "sorrely-3");
  EXPECT_EQ(r.calls[0].cors_origins,
            (std::vector<std::string>{"http://localhost:3000", "http://127.0.0.1:3000"}));
  EXPECT_EQ(r.calls[0].log_level, "info");
  EXPECT_FALSE(r.calls[0].openai_compat);
  EXPECT_FALSE(r.calls[0].api_key);
}

TEST(Serve, TheProfileAndTheKeyAreAnnouncedButTheKeyNeverShown) {
  ParsedArgs a;
  a.port = 8000;
  a.openai_compat = true;
  a.voice_map = "aliases.json";
  a.api_key = "s3cret-key";
  a.api_key_source = "SORRELY_API_KEY";
  const ServeRun r = serve(a);
  // Comparing the whole output also proves that the key is absent from it; only its source is
  // named.
  EXPECT_EQ(r.out, "sorrely serve listening on http://127.0.0.1:8000\n"
                   "  docs:  http://127.0.0.1:8000/docs\n"
                   "  model: sorrely-3\n"
                   "  OpenAI-compatible profile: http://127.0.0.1:8000/v1 (voice aliases: "
                   "aliases.json)\n"
                   "  API key required for synthesis and import (SORRELY_API_KEY)\n");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_TRUE(r.calls[0].openai_compat);
  EXPECT_EQ(r.calls[0].voice_map, "aliases.json");
  // Stops the test before the dereference below if no key was set.
  ASSERT_TRUE(r.calls[0].api_key);
  EXPECT_TRUE(r.calls[0].api_key->accepts("Bearer s3cret-key"));
}

TEST(Serve, AKeyThatCannotBeOneIsRefusedBeforeAnythingStartsWithoutShowingIt) {
  struct Case {
    std::string key;
    std::string source;
    std::string message;
  };
  // Positions count bytes from 1: the space in "abc def" has index 3 and is reported as 4. The
  // explicit length 3 keeps the zero byte, which would otherwise end the string after "k".
  const Case cases[] = {
      {"", "SORRELY_API_KEY", "SORRELY_API_KEY is empty; give a key or leave it out"},
      {"abc def", "--api-key",
       "--api-key holds a space at position 4; a key is printable ASCII without spaces (! to ~)"},
      {"k\xC3\xA9y", "--api-key", "--api-key holds a byte outside ASCII at position 2"},
      {std::string("k\0y", 3), "--api-key", "--api-key holds a control character at position 2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    ParsedArgs a;
    a.api_key = c.key;
    a.api_key_source = c.source;
    std::ostringstream out, err;
    bool ran = false;
    try {
      cmd_serve(
          a, [&](const ServeSettings &) { ran = true; }, out, err);
      // Reached only when no exception was thrown; the failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const auth::InvalidApiKey &e) {
      // Only the beginning is compared, so the exception's text may continue after the expected
      // message.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_FALSE(ran);
    // The key must be checked before the start-up lines are printed, or this would not be empty.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Serve, WarnsOnlyForHostsBeyondLoopbackAndStillServes) {
  struct Case {
    const char *host;
    bool warns;
  } cases[] = {{"127.0.0.1", false}, {"localhost", false},  {"::1", false},
               {"0.0.0.0", true},    {"192.168.1.5", true}, {"::", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    ParsedArgs a;
    a.host = c.host;
    const ServeRun r = serve(a);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.calls.size(), 1u);
    if (c.warns) {
      // The warning goes to the error stream and is advisory: status 0 and one server call are
      // expected either way.
      EXPECT_EQ(r.err, std::string("⚠️  Warning: binding to ") + c.host +
                           " exposes the server beyond loopback. Add auth at a reverse proxy if "
                           "this is intentional.\n");
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Serve, OriginsAbsentOrBlankMeanNoCrossOriginAccess) {
  // An unset option and one holding only separators must both end as an empty list.
  for (const std::optional<std::string> &cors :
       {std::optional<std::string>{}, std::optional<std::string>{" , "}}) {
    ParsedArgs a;
    a.cors = cors;
    const ServeRun r = serve(a);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].cors_origins.empty());
  }
}

TEST(Serve, IPv6AddressesAreBracketedInTheAnnouncedUrls) {
  ParsedArgs a;
  a.host = "::1";
  a.port = 8000;
  // The first line takes 45 characters with its newline; the other three show that the docs line
  // follows directly.
  EXPECT_EQ(serve(a).out.substr(0, 48), "sorrely serve listening on http://[::1]:8000\n  d");
}

TEST(Serve, AServerFailureEscapesToTheCaller) {
  ParsedArgs a;
  std::ostringstream out, err;
  // cmd_serve must let the callback's exception through instead of turning it into an exit status.
  EXPECT_THROW(
      cmd_serve(
          a, [](const ServeSettings &) { throw std::runtime_error("port taken"); }, out, err),
      std::runtime_error);
}

} // namespace
} // namespace sorrely::cli
