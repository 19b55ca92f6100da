// The parts of the GTK shell's large-call routes that need no window: the one-time tickets that
// guard the bridge scheme, the reading of its addresses, the order in which calls reach the
// application, the size test that chooses the route of an answer, and for the web process
// extension's route the shared memory blocks and the reading of its call messages; and the
// test for a GPU that chooses how the webview draws.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/call_order.h"
#include "platform/gtk/native_call.h"
#include "platform/gtk/native_route/blocks.h"
#include "platform/gtk/native_route/shared_memory.h"
#include "platform/gtk/render_device.h"
#include "platform/gtk/reply_text.h"
#include "platform/gtk/scheme_address.h"
#include "platform/gtk/ticket_book.h"
#include "test_support.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;
using platform::gtk::CallOrder;
using platform::gtk::kTicketLength;
using platform::gtk::parse_scheme_address;
using platform::gtk::SchemeAddress;
using platform::gtk::TicketBook;
using Clock = std::chrono::steady_clock;
using platform::CommandResult;

// Time is passed in as an argument, so expiry is tested without waiting. The int given to issue()
// is the holder's value, which redeem() hands back once.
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
  // Changing the first digit to another valid one keeps the length and the alphabet right, so only
  // a comparison with the issued tickets can refuse it.
  near[0] = near[0] == '0' ? '1' : '0';
  for (const std::string &forged :
       {near, first->substr(0, 31), std::string(), std::string(32, '0')})
    EXPECT_FALSE(book.redeem(forged, t0)) << forged;

  EXPECT_EQ(book.redeem(*first, t0), 1);
  EXPECT_FALSE(book.redeem(*first, t0)) << "a ticket was good twice";
  // The four forged attempts and the repeated one used up nothing: two tickets were issued, one
  // was redeemed, one is left.
  EXPECT_EQ(book.size(), 1u);

  // Expired: gone whether it is presented or swept.
  EXPECT_FALSE(book.redeem(*second, t0 + 30s));
  // The lifetime is 30 s and its end is exclusive, as the refusal at exactly t0 + 30s showed. The
  // third ticket ends at t0 + 30s and the fourth at t0 + 40s, so a sweep at t0 + 31s returns only
  // the value 3 and leaves the fourth redeemable.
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
  // remove_if() returns the values it dropped and frees their places: the ticket for 1 is dead
  // afterwards, and the book, full a moment ago, can issue again.
  EXPECT_EQ(book.remove_if([](int v) { return v == 1; }), std::vector<int>{1});
  EXPECT_FALSE(book.redeem(held[1], now));
  EXPECT_TRUE(book.issue(9, now));

  std::set<std::string> seen;
  // Each ticket must be new to the set, and only lower-case hex digits are allowed, the same
  // alphabet that parse_scheme_address() accepts.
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

  // Several of these keep the right length, so a length check alone would not refuse them. The one
  // with a zero byte is 55 bytes long: 23 for the prefix, then 16 digits, the zero byte, 14 digits
  // and the literal's own terminator, which make 32. Its literal is split after \0 because the
  // digits that follow would otherwise be read as part of the octal escape.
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

// reserve() keeps a place for a call whose content is still being read, and fill() supplies its
// delivery later. arrive() runs a delivery at once only if nothing is ahead of it; otherwise it
// waits behind the open places.
TEST(BridgeCallOrder, CallsReachTheApplicationInTheOrderTheyWereMade) {
  CallOrder order;
  std::vector<std::string> delivered;
  // The name is copied into the returned function because a queued delivery runs after this call
  // has returned; the list is shared by reference.
  auto deliver = [&](std::string name) { return [&, name] { delivered.push_back(name); }; };

  order.arrive(deliver("a")); // nothing ahead: at once
  EXPECT_EQ(delivered, std::vector<std::string>{"a"});

  const auto large = order.reserve();
  order.arrive(deliver("b"));
  const auto dropped = order.reserve();
  order.arrive(deliver("c"));
  EXPECT_EQ(delivered.size(), 1u) << "a call overtook a large one still being read";

  // The queue is now large, b, dropped, c. Filling the third place delivers nothing yet, since the
  // first is still open.
  order.fill(dropped, nullptr); // a place whose call never comes holds nothing up once filled
  EXPECT_EQ(delivered.size(), 1u);
  // Filling the first place releases all that waited: large, b, the empty place without effect,
  // then c. The call made during delivery joins the end of the queue, so it comes after c although
  // it was made before b was delivered.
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
  // The limit applies to the whole reply text, wrapper included. The case just below it has 960
  // letters, and {"ok":true,"value":"..."} adds 22, which gives 982.
  const std::size_t limit = 1000;
  struct Case {
    const char *what;
    CommandResult result;
    bool larger;
  };
  // Neither collection holds a single value above the limit, so the size test has to add up the
  // parts: the numbers 0 to 1999 take 6890 digits before any commas, and the two nested texts make
  // 1200 characters.
  Json many_small = Json::array();
  for (int i = 0; i < 2000; ++i)
    many_small.push_back(i);
  Json nested = Json::object();
  nested["items"] = Json::array({Json{{"title", std::string(600, 'x')}}, std::string(600, 'y')});
  const Case cases[] = {
      {"small value", CommandResult(Json{{"name", "Tessra"}}), false},
      {"null", CommandResult(nullptr), false},
      {"text just below", CommandResult(Json(std::string(limit - 40, 'a'))), false},
      {"text above", CommandResult(Json(std::string(limit + 1, 'a'))), true},
      {"many small values", CommandResult(Json(many_small)), true},
      {"nested texts", CommandResult(Json(nested)), true},
      {"long error", Unexpected(std::string(limit + 1, 'e')), true},
      {"short error", Unexpected("read: gone"), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(reply_larger_than(c.result, limit), c.larger) << c.what;
    // Only this direction is checked against the real text: a reply judged larger must truly
    // exceed the limit.
    if (c.larger) { // the test never sends a short text the long way round
      EXPECT_GT(reply_text(c.result).size(), limit) << c.what;
    }
  }
  EXPECT_EQ(reply_text(CommandResult(Json{{"a", "é\"\n"}})),
            R"({"ok":true,"value":{"a":"é\"\n"}})");
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD,
  // and the error still arrives as valid JSON.
  EXPECT_EQ(reply_text(Unexpected("bad \xff")), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
}

// A call message's parameters as the web process would send them.
GVariant *call_parameters(const char *command, const char *origin,
                          const std::vector<const char *> &keys,
                          const std::vector<guint64> &lengths) {
  GVariantBuilder key_list, length_list;
  g_variant_builder_init(&key_list, G_VARIANT_TYPE("as"));
  for (const char *key : keys)
    g_variant_builder_add(&key_list, "s", key);
  // The type "t" makes g_variant_builder_add() read a 64-bit value from its variable arguments, so
  // the lengths must be guint64; a narrower integer would be misread.
  g_variant_builder_init(&length_list, G_VARIANT_TYPE("at"));
  for (guint64 length : lengths)
    g_variant_builder_add(&length_list, "t", length);
  // g_variant_new() ends both builders and returns a floating reference. Sinking it gives the
  // caller a reference of its own, to be released with g_variant_unref().
  return g_variant_ref_sink(g_variant_new("(ssasat)", command, origin, &key_list, &length_list));
}

// A well-formed message carries one length more than it has keys: here one key and the lengths 13
// and 4000000, whose sum is the total of 4000013.
TEST(NativeCalls, AMessageIsReadOnlyWhenItsPartsMatchItsKeys) {
  GVariant *good = call_parameters("save", "http://localhost:3000", {"json"}, {13, 4000000});
  auto call = platform::gtk::read_native_call(good);
  // The message is released before its parts are compared, so the result must own its strings and
  // not point into the variant.
  g_variant_unref(good);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "save");
  EXPECT_EQ(call->origin, "http://localhost:3000");
  EXPECT_EQ(call->keys, std::vector<std::string>{"json"});
  EXPECT_EQ(call->lengths, (std::vector<std::size_t>{13, 4000000}));
  EXPECT_EQ(call->total, 4000013u);

  // What a compromised web process might send instead.
  const std::vector<const char *> many(platform::gtk::kMaxNativeKeys + 1, "k");
  // One length more than the keys keeps the counts consistent, so this message is at fault only
  // for having too many keys.
  std::vector<guint64> many_lengths(many.size() + 1, 1);
  // In the case of the sum, 1 plus the largest 64-bit value wraps round to 0, so a plain addition
  // would take the total for a tiny one. The first case has no variant at all, which is why the
  // loop releases only those that are not null.
  const struct {
    const char *what;
    GVariant *parameters;
  } refused[] = {
      {"no parameters", nullptr},
      {"another type", g_variant_ref_sink(g_variant_new("(ssas)", "save", "o", nullptr))},
      {"a length short", call_parameters("save", "o", {"json"}, {13})},
      {"a length over", call_parameters("save", "o", {}, {13, 1})},
      {"no lengths", call_parameters("save", "o", {}, {})},
      {"a sum beyond memory", call_parameters("save", "o", {"a"}, {1, ~guint64(0)})},
      {"too many keys", call_parameters("save", "o", many, many_lengths)},
  };
  for (const auto &c : refused) {
    EXPECT_FALSE(platform::gtk::read_native_call(c.parameters)) << c.what;
    if (c.parameters)
      g_variant_unref(c.parameters);
  }
}

// The skeleton is the JSON object without its large texts; texts[i] is then added under keys[i] as
// a string. With no keys the skeleton comes back as it was.
TEST(NativeCalls, ArgumentsAreTheObjectWithTheTextsAddedAndNothingElse) {
  using platform::gtk::assemble_arguments;
  const std::string big(3 << 20, 'x');
  auto args = assemble_arguments(R"({"role":"speak"})", {"wav", "note"}, {big, "é"});
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["role"], "speak");
  EXPECT_EQ((*args)["wav"].get_ref<const std::string &>().size(), big.size());
  EXPECT_EQ((*args)["note"], "é");
  EXPECT_EQ(*assemble_arguments("{}", {}, {}), nlohmann::json::object());

  // A key that appears twice is refused, whether in the list or already in the skeleton, so no
  // argument silently replaces another. The bytes ED A0 80 would decode to U+D800, a surrogate,
  // which UTF-8 does not allow.
  const struct {
    const char *what;
    std::string skeleton;
    std::vector<std::string> keys, texts;
  } refused[] = {
      {"not JSON", "{nope", {}, {}},
      {"not an object", "[1]", {}, {}},
      {"a text", R"("x")", {}, {}},
      {"a key also in the object", R"({"a":1})", {"a"}, {"x"}},
      {"a key twice", "{}", {"a", "a"}, {"x", "y"}},
      {"a text not UTF-8", "{}", {"a"}, {"\xff"}},
      {"a surrogate in UTF-8", "{}", {"a"}, {"\xed\xa0\x80"}},
      {"fewer texts than keys", "{}", {"a", "b"}, {"x"}},
      {"nested beyond the bound", std::string(100000, '[') + std::string(100000, ']'), {}, {}},
  };
  for (const auto &c : refused)
    EXPECT_FALSE(assemble_arguments(c.skeleton, c.keys, c.texts)) << c.what;
}

// is_value is set only for a successful result that is a string in valid UTF-8; an invalid string,
// an array and an error all leave it false.
TEST(NativeCalls, AnAnswerTravelsAsItsTextOnlyWhenItIsAValidText) {
  using platform::gtk::answer_body;
  const auto text = CommandResult(Json("héllo\0x"));
  EXPECT_TRUE(answer_body(text).is_value);
  EXPECT_EQ(answer_body(text).bytes, "héllo");
  EXPECT_FALSE(answer_body(CommandResult(Json(std::string("\xff")))).is_value);
  EXPECT_FALSE(answer_body(CommandResult(Json::array({"a"}))).is_value);
  EXPECT_FALSE(answer_body(Unexpected("read: gone")).is_value);
}

// A file descriptor to hand to SharedMemory::open, closed with the case.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  // The moved-from object is left with -1, which the destructor skips, so a descriptor is closed
  // once even when an Fd is handed on.
  Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

// The size is set before the seals are added, because a grow seal would forbid the ftruncate().
// MFD_ALLOW_SEALING is needed as well, since without it the kernel refuses further seals. With
// seals 0 the file stays unsealed.
Fd memory_file(std::size_t size, unsigned seals) {
  Fd made{memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (made.fd >= 0) {
    EXPECT_EQ(ftruncate(made.fd, off_t(size)), 0);
    if (seals) {
      EXPECT_EQ(fcntl(made.fd, F_ADD_SEALS, seals), 0);
    }
  }
  return made;
}

TEST(SharedMemory, OnlyASealedMemoryFileLargeEnoughIsMapped) {
  using platform::native_route::SharedMemory;
  auto made = SharedMemory::create(1 << 20);
  ASSERT_TRUE(made) << made.error();
  std::memcpy((*made)->writable(), "hello", 5);
  auto opened = SharedMemory::open((*made)->fd(), 5);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string((*opened)->data(), 5), "hello");
  EXPECT_EQ((*opened)->writable(), nullptr) << "a received block was writable";
  EXPECT_EQ((*opened)->identity(), (*made)->identity());
  // The sender cannot take the memory from under the mapping.
  EXPECT_NE(ftruncate((*made)->fd(), 0), 0);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  Fd reading{pipe_ends[0]}, writing{pipe_ends[1]};
  char file_name[] = "/tmp/fernwick-block-XXXXXX";
  Fd file{mkstemp(file_name)};
  ASSERT_GE(file.fd, 0);
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp however
  // the test ends.
  unlink(file_name);
  ASSERT_EQ(ftruncate(file.fd, 4096), 0);
  Fd unsealed = memory_file(4096, 0);
  Fd grow_only = memory_file(4096, F_SEAL_GROW);
  Fd small = memory_file(4096, F_SEAL_SHRINK);
  Fd empty = memory_file(0, F_SEAL_SHRINK);
  const struct {
    const char *what;
    int fd;
  } refused[] = {
      {"a closed descriptor", -1},
      {"a pipe", reading.fd},
      {"a plain file", file.fd},
      {"a memory file without seals", unsealed.fd},
      {"one that may shrink", grow_only.fd},
      {"one smaller than needed", small.fd},
      {"an empty one", empty.fd},
  };
  for (const auto &c : refused)
    EXPECT_FALSE(SharedMemory::open(c.fd, 4097)) << c.what;
  // The same file was refused at 4097 bytes, one more than it has, so a block of exactly the
  // needed size is enough.
  EXPECT_TRUE(SharedMemory::open(small.fd, 4096));
}

TEST(SharedMemory, LentBlocksAreUsedAgainAndHeldWithinTheirCapacity) {
  using namespace platform::native_route;
  LentBlocks blocks(8 << 20);
  const auto t0 = BlockClock::now();
  auto first = blocks.take(100, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), std::size_t(1) << 20) << "sizes are rounded up to 1 MiB";
  auto second = blocks.take(100, t0);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second) << "a lent block was lent twice";
  blocks.give_back(first, t0);
  EXPECT_EQ(blocks.take(1000, t0), first) << "a free block was not used again";
  // Two blocks of 1 MiB are lent out and cannot be dropped, so 7 MiB more would make 9 against a
  // capacity of 8.
  EXPECT_FALSE(blocks.take(7 << 20, t0)) << "beyond the capacity";
  blocks.give_back(first, t0);
  blocks.give_back(second, t0);
  // Free blocks make room for a larger one, as many as it needs.
  auto large = blocks.take(7 << 20, t0);
  ASSERT_TRUE(large);
  EXPECT_EQ(blocks.held_bytes(), std::size_t(8) << 20);
  // The remaining small block has been free since t0 and goes; the large one is still lent, and
  // trimming must not touch it.
  blocks.trim(t0 + kBlockIdle);
  EXPECT_EQ(blocks.held_bytes(), std::size_t(7) << 20) << "a lent block was let go";
  // Idle time counts from the moment a block is given back, so the large one is due at t0 + 2 *
  // kBlockIdle, not earlier.
  blocks.give_back(large, t0 + kBlockIdle);
  blocks.trim(t0 + 2 * kBlockIdle - 1s);
  EXPECT_EQ(blocks.held_bytes(), std::size_t(7) << 20) << "let go before it was idle long";
  blocks.trim(t0 + 2 * kBlockIdle);
  EXPECT_EQ(blocks.held_bytes(), 0u);
}

TEST(SharedMemory, AReceivedBlockIsMappedOnceAndTheOldestGoFirst) {
  using namespace platform::native_route;
  ReceivedBlocks received(3 << 20);
  const auto t0 = BlockClock::now();
  auto a = SharedMemory::create(1 << 20), b = SharedMemory::create(1 << 20),
       c = SharedMemory::create(2 << 20);
  ASSERT_TRUE(a && b && c);
  auto first = received.open((*a)->fd(), 10, t0);
  ASSERT_TRUE(first);
  // Opening the same block again returns the existing mapping and renews its time of last use,
  // here to t0 + 1s.
  EXPECT_EQ(received.open((*a)->fd(), 10, t0 + 1s).value(), *first) << "mapped twice";
  ASSERT_TRUE(received.open((*b)->fd(), 10, t0 + 2s));
  EXPECT_EQ(received.mapped_bytes(), std::size_t(2) << 20);
  // Room for the 2 MiB block: the least recently used one (a) goes.
  ASSERT_TRUE(received.open((*c)->fd(), 10, t0 + 3s));
  EXPECT_EQ(received.mapped_bytes(), std::size_t(3) << 20);
  EXPECT_NE(received.open((*b)->fd(), 10, t0 + 4s).value(), nullptr);
  EXPECT_FALSE(received.open((*a)->fd(), (2 << 20), t0 + 5s)) << "smaller than needed";
  // The latest successful use was b at t0 + 4s, so by this time both b and c have been idle for at
  // least kBlockIdle.
  received.trim(t0 + 4s + kBlockIdle);
  EXPECT_EQ(received.mapped_bytes(), 0u);
}

// The folder is a parameter, so a temporary one can stand in for the system's. The entries are
// made with write_file() and are no real devices, so the name decides: card0 does not count,
// renderD128 does. A missing folder gives false, the same as an empty one.
TEST(RenderDevice, OnlyARenderNodeCountsAsAGpu) {
  TempDir dri;
  EXPECT_FALSE(platform::gtk::has_render_node(dri.path()));             // empty
  EXPECT_FALSE(platform::gtk::has_render_node(dri.path() / "missing")); // no such folder
  write_file(dri.path() / "card0", "");                                 // display only
  EXPECT_FALSE(platform::gtk::has_render_node(dri.path()));
  write_file(dri.path() / "renderD128", "");
  EXPECT_TRUE(platform::gtk::has_render_node(dri.path()));
}

} // namespace
} // namespace fernwick::test
