// The API key: what a key may be, and which Authorization headers carry it.

#include <gtest/gtest.h>

#include "sorrely/auth/api_key.h"

namespace sorrely::auth {
namespace {

// Each header goes through both accepts() and authorized(), which must agree. The scheme word
// matches in any letter case and may be followed by several spaces, while the key must match byte
// for byte with nothing after it.
TEST(ApiKey, OnlyBearerWithExactlyTheKeyIsAccepted) {
  const ApiKey key("sk-local_0123456789abcdef", "--api-key");
  struct Case {
    // An absent header and an empty one are separate cases, so the field is optional.
    std::optional<std::string> header;
    bool accepted;
  };
  // The last case passes its length explicitly because a plain literal would stop at the NUL:
  // "Bearer " is 7 bytes and the key 25, so byte 33 is the NUL itself, and that extra byte must
  // cause a refusal.
  const Case cases[] = {
      {"Bearer sk-local_0123456789abcdef", true},
      {"bearer sk-local_0123456789abcdef", true},
      {"BEARER   sk-local_0123456789abcdef", true},
      {std::nullopt, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer sk-local_0123456789abcde", false},   // one short
      {"Bearer sk-local_0123456789abcdefg", false}, // one long
      {"Bearer sk-local_0123456789abcdeF", false},  // the key's case counts
      {"Bearer sk-local_0123456789abcdef ", false},
      {"Bearer sk-local_0123456789abcdefsk-local_0123456789abcdef", false}, // twice
      {"Bearer\tsk-local_0123456789abcdef", false},
      {"Bearersk-local_0123456789abcdef", false},
      {"Token sk-local_0123456789abcdef", false},
      {"Basic c2stbG9jYWw=", false},
      {"sk-local_0123456789abcdef", false},
      {std::string("Bearer sk-local_0123456789abcdef\0", 33), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header.value_or("(no header)"));
    // A view into c.header, which outlives both calls below.
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(key.accepts(header), c.accepted);
    EXPECT_EQ(authorized(key, header), c.accepted);
    // Without a key every request passes, whatever it sends.
    EXPECT_TRUE(authorized(std::nullopt, header));
  }
}

// The constructor's second argument names where the key came from and opens the message. Comparing
// whole messages also proves that the key's text is not quoted in them.
TEST(ApiKey, KeysThatNoHeaderCouldCarryAreRefusedWithoutShowingThem) {
  struct Case {
    std::string key;
    std::string message;
  };
  // Positions count bytes from 1: in "secret key" the space has index 6 and is reported at 7. The
  // literal with \xA9 is split because a hex escape would otherwise take the following "c" as
  // another digit.
  const Case cases[] = {
      {"", "--api-key is empty; give a key or leave it out"},
      {std::string(kMaxApiKeyLength + 1, 'k'), "--api-key is longer than 1024 characters"},
      {"secret key", "--api-key holds a space at position 7; a key is printable ASCII without "
                     "spaces (! to ~)"},
      {"secret\n", "--api-key holds a control character at position 7; a key is printable "
                   "ASCII without spaces (! to ~)"},
      {std::string("sec\0ret", 7), "--api-key holds a control character at position 4; a key "
                                   "is printable ASCII without spaces (! to ~)"},
      {"secret\x7F", "--api-key holds a control character at position 7; a key is printable "
                     "ASCII without spaces (! to ~)"},
      {"s\xC3\xA9"
       "cret",
       "--api-key holds a byte outside ASCII at position 2; a key is "
       "printable ASCII without spaces (! to ~)"},
  };
  for (const Case &c : cases) {
    try {
      ApiKey key(c.key, "--api-key");
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidApiKey &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    ApiKey key("bad key", "SORRELY_API_KEY");
  } catch (const InvalidApiKey &e) {
    // rfind with start 0 can match only at the very beginning, which makes this a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("SORRELY_API_KEY holds a space at position 4", 0), 0u);
  }
  // Every printable character, at the longest length.
  std::string widest;
  for (char c = '!'; c <= '~'; ++c)
    widest += c;
  // The loop yields 94 characters, from ! to ~; padding with x brings the key to exactly the
  // limit, the longest length still accepted.
  widest.resize(kMaxApiKeyLength, 'x');
  const ApiKey key(widest, "--api-key");
  EXPECT_TRUE(key.accepts("Bearer " + widest));
}

} // namespace
} // namespace sorrely::auth
