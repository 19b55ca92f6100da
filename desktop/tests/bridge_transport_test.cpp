// The parts of the GTK shell's large-call route that need no window: the one-time tickets that
// guard the bridge scheme, the reading of its addresses, the order in which calls reach the
// application, and the size test that chooses the route of an answer.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/gtk/call_order.h"
#include "platform/gtk/reply_text.h"
#include "platform/gtk/scheme_address.h"
#include "platform/gtk/ticket_book.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;
using platform::gtk::CallOrder;
using platform::gtk::kTicketLength;
using platform::gtk::parse_scheme_address;
using platform::gtk::SchemeAddress;
using platform::gtk::TicketBook;
using Clock = std::chrono::steady_clock;

TEST(BridgeTickets, ATicketIsGoodOnceForItsHolderAndOnlyUntilItExpires) {
  TicketBook<int> book(4, 30s);
  const auto t0 = Clock::now();
  const auto first = book.issue(1, t0);
  const auto second = book.issue(2, t0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), kTicketLength);
  EXPECT_NE(*first, *second);

  // Forged: a ticket of the right shape, one digit off, a prefix, empty.
  std::string near = *first;
  near[0] = near[0] == '0' ? '1' : '0';
  for (const std::string &forged :
       {near, first->substr(0, 31), std::string(), std::string(32, '0')})
    EXPECT_FALSE(book.redeem(forged, t0)) << forged;

  EXPECT_EQ(book.redeem(*first, t0), 1);
  EXPECT_FALSE(book.redeem(*first, t0)) << "a ticket was good twice";
  EXPECT_EQ(book.size(), 1u);

  // Expired: gone whether it is presented or swept.
  EXPECT_FALSE(book.redeem(*second, t0 + 30s));
  const auto third = book.issue(3, t0);
  const auto fourth = book.issue(4, t0 + 10s);
  EXPECT_EQ(book.expire(t0 + 31s), std::vector<int>{3});
  EXPECT_FALSE(book.redeem(*third, t0 + 31s));
  EXPECT_EQ(book.redeem(*fourth, t0 + 31s), 4);
}

TEST(BridgeTickets, TheBookHoldsABoundedNumberAndTicketsDoNotRepeat) {
  TicketBook<int> book(3, 30s);
  const auto now = Clock::now();
  std::vector<std::string> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(book.issue(i, now).value());
  EXPECT_FALSE(book.issue(9, now)) << "a full book gave a fourth ticket";
  EXPECT_EQ(book.remove_if([](int v) { return v == 1; }), std::vector<int>{1});
  EXPECT_FALSE(book.redeem(held[1], now));
  EXPECT_TRUE(book.issue(9, now));

  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto ticket = platform::gtk::random_ticket().value();
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(ticket).second);
  }
}

TEST(BridgeSchemeAddress, OnlyTheTwoShapesWithAWholeTicketAreRead) {
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  const auto call = parse_scheme_address("fernwick-bridge://call/" + ticket);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, SchemeAddress::Kind::Call);
  EXPECT_EQ(call->ticket, ticket);
  const auto answer = parse_scheme_address("fernwick-bridge://answer/" + ticket);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, SchemeAddress::Kind::Answer);

  const std::string refused_addresses[] = {
      "fernwick-bridge://call/",
      "fernwick-bridge://call/" + ticket.substr(1),
      "fernwick-bridge://call/" + ticket + "0",
      "fernwick-bridge://call/" + ticket + "?x=1",
      "fernwick-bridge://call/" + ticket + "/",
      "fernwick-bridge://CALL/" + ticket,
      "fernwick-bridge://call/0123456789ABCDEF0123456789abcdef",
      "fernwick-bridge://call/0123456789abcdef0123456789abcdeg",
      "fernwick-bridge://other/" + ticket,
      "fernwick-bridge://call//" + ticket.substr(1),
      "fernwick-bridge:/call/" + ticket,
      "http://call/" + ticket,
      std::string("fernwick-bridge://call/0123456789abcdef\0"
                  "123456789abcde",
                  55),
      "",
  };
  for (const std::string &refused : refused_addresses) {
    EXPECT_FALSE(parse_scheme_address(refused)) << refused;
  }
}

TEST(BridgeCallOrder, CallsReachTheApplicationInTheOrderTheyWereMade) {
  CallOrder order;
  std::vector<std::string> delivered;
  auto deliver = [&](std::string name) { return [&, name] { delivered.push_back(name); }; };

  order.arrive(deliver("a")); // nothing ahead: at once
  EXPECT_EQ(delivered, std::vector<std::string>{"a"});

  const auto large = order.reserve();
  order.arrive(deliver("b"));
  const auto dropped = order.reserve();
  order.arrive(deliver("c"));
  EXPECT_EQ(delivered.size(), 1u) << "a call overtook a large one still being read";

  order.fill(dropped, nullptr); // a place whose call never comes holds nothing up once filled
  EXPECT_EQ(delivered.size(), 1u);
  order.fill(large, [&] {
    delivered.push_back("large");
    order.arrive(deliver("from inside")); // a delivery that makes a call does not jump the queue
  });
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "large", "b", "c", "from inside"}));
  EXPECT_TRUE(order.idle());

  order.fill(large, deliver("again")); // a place already used, or unknown, is ignored
  order.fill(12345, deliver("unknown"));
  EXPECT_EQ(delivered.size(), 5u);
}

TEST(BridgeReplyText, TheSizeTestAgreesWithTheTextItJudges) {
  using platform::gtk::reply_larger_than;
  using platform::gtk::reply_text;
  const std::size_t limit = 1000;
  struct Case {
    const char *what;
    CommandResult result;
    bool larger;
  };
  Json many_small = Json::array();
  for (int i = 0; i < 2000; ++i)
    many_small.push_back(i);
  Json nested = Json::object();
  nested["items"] = Json::array({Json{{"title", std::string(600, 'x')}}, std::string(600, 'y')});
  const Case cases[] = {
      {"small value", CommandResult::ok(Json{{"name", "Tessra"}}), false},
      {"null", CommandResult::ok(), false},
      {"text just below", CommandResult::ok(std::string(limit - 40, 'a')), false},
      {"text above", CommandResult::ok(std::string(limit + 1, 'a')), true},
      {"many small values", CommandResult::ok(many_small), true},
      {"nested texts", CommandResult::ok(nested), true},
      {"long error", CommandResult::error(std::string(limit + 1, 'e')), true},
      {"short error", CommandResult::error("read: gone"), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(reply_larger_than(c.result, limit), c.larger) << c.what;
    if (c.larger) { // the test never sends a short text the long way round
      EXPECT_GT(reply_text(c.result).size(), limit) << c.what;
    }
  }
  EXPECT_EQ(reply_text(CommandResult::ok(Json{{"a", "é\"\n"}})),
            R"({"ok":true,"value":{"a":"é\"\n"}})");
  EXPECT_EQ(reply_text(CommandResult::error("bad \xff")),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
}

} // namespace
} // namespace fernwick::test
