#pragma once

// The speech server's API key: when one is configured (--api-key or its environment variable),
// the synthesis and import routes require "Authorization: Bearer <key>"; without one, any
// Authorization header is accepted, an empty Bearer included. Not tied to the OpenAI profile.
//
// The key never leaves this object: there is no accessor, no formatter and no message that
// shows it, so it cannot reach a log line.

#include <optional>
#include <string>
#include <string_view>

#include "sorrely/base/errors.h"

namespace sorrely::auth {

inline constexpr std::size_t kMaxApiKeyLength = 1024;

// A key given at start that cannot be one: empty, longer than kMaxApiKeyLength, or holding a
// byte other than printable ASCII without space (0x21 to 0x7E), which no header would carry
// intact. The message names the fault and its position, never the key.
class InvalidApiKey : public ValueError {
public:
  using ValueError::ValueError;
};

class ApiKey {
public:
  // `source` names where the key came from in messages ("--api-key", "SORRELY_API_KEY").
  ApiKey(std::string key, std::string_view source);

  // Whether the value of an Authorization header (absent: no header) carries this key: the
  // scheme "Bearer" in any letter case, one or more spaces, then exactly the key. The key is
  // compared in time that depends only on the length of what the client sent, never on the
  // key's bytes or length.
  bool accepts(std::optional<std::string_view> authorization) const;

private:
  std::string key_;
};

// The check of a request: everything passes without a configured key.
bool authorized(const std::optional<ApiKey> &key, std::optional<std::string_view> authorization);

} // namespace sorrely::auth
