#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorrely/cli/cli.h"

namespace sorrely::cli {
namespace {

TEST(SplitOrigins, SplitsAtCommasTrimsAndDropsEmptyPieces) {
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

struct RunnerCall {
  std::string host;
  int port = 0;
  std::string model;
  std::vector<std::string> origins;
  std::string log_level;
  std::optional<std::uint64_t> memory_budget;
};

struct ServeRun {
  int status;
  std::string out, err;
  std::vector<RunnerCall> calls;
};

ServeRun serve(const ParsedArgs &args) {
  ServeRun r;
  std::ostringstream out, err;
  r.status = cmd_serve(
      args,
      [&r](const std::string &host, int port, const std::string &model,
           const std::vector<std::string> &origins, const std::string &log_level,
           std::optional<std::uint64_t> memory_budget) {
        r.calls.push_back({host, port, model, origins, log_level, memory_budget});
      },
      out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(Serve, PrintsTheStartUpLinesAndRunsTheServerWithTheSettings) {
  ParsedArgs a;
  a.port = 7788;
  a.cors = "http://localhost:3000, http://127.0.0.1:3000,";
  const ServeRun r = serve(a);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sorrely serve listening on http://127.0.0.1:7788\n"
                   "  docs:  http://127.0.0.1:7788/docs\n"
                   "  model: sorrely-3\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].host, "127.0.0.1");
  EXPECT_EQ(r.calls[0].port, 7788);
  EXPECT_EQ(r.calls[0].model, "sorrely-3");
  EXPECT_EQ(r.calls[0].origins,
            (std::vector<std::string>{"http://localhost:3000", "http://127.0.0.1:3000"}));
  EXPECT_EQ(r.calls[0].log_level, "info");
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
      EXPECT_EQ(r.err, std::string("⚠️  Warning: binding to ") + c.host +
                           " exposes the server beyond loopback. Add auth at a reverse proxy if "
                           "this is intentional.\n");
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Serve, OriginsAbsentOrBlankMeanNoCrossOriginAccess) {
  for (const std::optional<std::string> &cors :
       {std::optional<std::string>{}, std::optional<std::string>{" , "}}) {
    ParsedArgs a;
    a.cors = cors;
    const ServeRun r = serve(a);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].origins.empty());
  }
}

TEST(Serve, IPv6AddressesAreBracketedInTheAnnouncedUrls) {
  ParsedArgs a;
  a.host = "::1";
  a.port = 8000;
  EXPECT_EQ(serve(a).out.substr(0, 48), "sorrely serve listening on http://[::1]:8000\n  d");
}

TEST(Serve, AServerFailureEscapesToTheCaller) {
  ParsedArgs a;
  std::ostringstream out, err;
  EXPECT_THROW(cmd_serve(
                   a,
                   [](const std::string &, int, const std::string &,
                      const std::vector<std::string> &, const std::string &,
                      std::optional<std::uint64_t>) { throw std::runtime_error("port taken"); },
                   out, err),
               std::runtime_error);
}

} // namespace
} // namespace sorrely::cli
