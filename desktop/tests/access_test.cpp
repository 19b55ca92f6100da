// Who may call: pages of the front-end origin and of the production origin in the window
// "main"; everyone else is refused before anything runs.

#include <gtest/gtest.h>

#include "app/origin.h"
#include "headless_app.h"

namespace fernwick::test {
namespace {

struct AccessCase {
  const char *what;
  std::string window;
  std::string url;
  bool allowed;
};

std::vector<AccessCase> access_cases() {
  const std::string production = tessra::kProductionOrigin;
  return {
      {"the front-end address", "main", "http://localhost:3000/app", true},
      {"another path of the front-end origin", "main", "http://localhost:3000/other?x#y", true},
      {"host in capitals", "main", "http://LOCALHOST:3000/app", true},
      {"credentials are not part of the origin", "main", "http://user:pw@localhost:3000/app", true},
      {"a production page outside /app", "main", production + "/pricing", true},
      {"the production origin with its default port", "main", production + ":443/app", true},
      {"another port", "main", "http://localhost:3001/app", false},
      {"another scheme", "main", "https://localhost:3000/app", false},
      {"another host for the same machine", "main", "http://127.0.0.1:3000/app", false},
      {"the production host over http", "main", "http://" + production.substr(8) + "/app", false},
      {"a subdomain of production", "main", "https://evil." + production.substr(8) + "/", false},
      {"production as a prefix of another host", "main", production + ".evil.example/app", false},
      {"credentials that spell a granted host", "main", "http://localhost:3000@evil.example/app",
       false},
      {"a backslash ends the host", "main", "http://evil.example\\@localhost:3000/app", false},
      {"no address", "main", "", false},
      {"about:blank", "main", "about:blank", false},
      {"a file", "main", "file:///home/user/app.html", false},
      {"a data address", "main", "data:text/html,<p>hi</p>", false},
      {"another window", "settings", "http://localhost:3000/app", false},
  };
}

TEST(Access, CommandsEventsAndTheOpenerServeOnlyGrantedPages) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  for (const auto &c : access_cases()) {
    SCOPED_TRACE(c.what);
    // A program command, an unknown name, event listening and the link opener all pass the
    // same gate, which comes before the name lookup.
    for (const char *command :
         {"app_info", "no_such_command", "plugin:event|listen", "plugin:opener|open_url"}) {
      SCOPED_TRACE(command);
      Json args = Json::object();
      if (std::string(command) == "plugin:event|listen")
        args = Json{{"event", "tessra:system-error"}};
      if (std::string(command) == "plugin:opener|open_url")
        args = Json{{"url", "https://example.com/"}};
      const auto answer = app.call(command, args, c.url, c.window);
      const std::string refusal = std::string("Command ") + command + " not allowed by ACL";
      if (c.allowed) {
        EXPECT_NE(error_text(answer), refusal);
      } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), refusal);
      }
    }
  }
  // Refused calls ran nothing: only the granted pages reached the opener.
  size_t granted = 0;
  for (const auto &c : access_cases())
    granted += c.allowed;
  EXPECT_EQ(app.opener().detached().size(), granted);
}

TEST(Origin, ParsesTheWayBrowsersWriteOrigins) {
  struct Case {
    const char *url;
    const char *origin; // nullptr: no origin
  } cases[] = {
      {"http://localhost:3000/app", "http://localhost:3000"},
      {"https://Example.COM:443", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://[::1]:3000/app", "http://[::1]:3000"},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:3x/", nullptr},
      {"http:///path", nullptr},
      {"http://[::1/", nullptr},
      {"ftp://example.com/", nullptr},
      {"localhost:3000", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = app::parse_origin(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin.has_value());
      EXPECT_EQ(origin->to_string(), c.origin);
    } else {
      EXPECT_FALSE(origin.has_value());
    }
  }
}

TEST(LinkOpener, OpensOnlyLinksInsideTheScopeWithoutWaiting) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  struct Case {
    const char *url;
    bool opens;
  } cases[] = {
      {"https://example.com/docs", true},   {"http://example.com/", true},
      {"mailto:someone@example.com", true}, {"tel:+441234567", true},
      {"file:///etc/passwd", false},        {"javascript:alert(1)", false},
      {"HTTPS://example.com/", false}, // the page hands over normalised links; this is not one
      {"ftp://example.com/", false},        {"", false},
  };
  std::vector<std::string> expected;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = app.call("plugin:opener|open_url", Json{{"url", c.url}});
    if (c.opens) {
      EXPECT_TRUE(answer.has_value()) << answer.error();
      expected.push_back(c.url);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  // Inside the scope up to a NUL, which would cut it there: refused with its own reason.
  const auto cut = app.call("plugin:opener|open_url",
                            Json{{"url", std::string("https://a.example/\0--rest", 25)}});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "Cannot open a url that holds a NUL character");
  EXPECT_EQ(app.opener().detached(), expected);
  EXPECT_TRUE(app.opener().waited().empty());
}

TEST(Events, ListeningNeedsAValidNameAndEventsFromOtherThreadsReachThePage) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  const auto first = app.call("plugin:event|listen", Json{{"event", "tessra:system-started"}});
  const auto second = app.call("plugin:event|listen", Json{{"event", "tessra:system-error"}});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first.value(), second.value());
  const auto bad = app.call("plugin:event|listen", Json{{"event", "no spaces"}});
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(app.call("plugin:event|listen").error(),
            "command plugin:event|listen missing required key event");

  // The capture thread emits through the application handle.
  ASSERT_TRUE(app.call("start_system_capture").has_value());
  ASSERT_TRUE(eventually([&] { return !app.page().events().empty(); }));
  const auto events = app.page().events();
  EXPECT_EQ(events.front().event, "tessra:system-started");
  EXPECT_EQ(events.front().payload, true);
  EXPECT_TRUE(app.call("stop_system_capture").has_value());

  std::thread([&] { EXPECT_TRUE(app.app().emit("tessra:test", {{"n", 1}})); }).join();
  ASSERT_TRUE(eventually([&] {
    const auto all = app.page().events();
    return !all.empty() && all.back().event == "tessra:test";
  }));

  app.stop();
  // After the loop has ended an emit is refused, not delivered to a window that is gone.
  EXPECT_FALSE(app.app().emit("tessra:test", 2));
}

} // namespace
} // namespace fernwick::test
