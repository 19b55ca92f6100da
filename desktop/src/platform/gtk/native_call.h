#pragma once

// The calls that the bridge's web process extension hands over through shared memory
// (native_route/protocol.h), read and checked as outside input: a compromised web process may
// send anything in these messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/page_call.h"
#include "platform/result.h"

typedef struct _GVariant GVariant;

namespace fernwick::platform::gtk {

// The most members of one call sent as they are.
inline constexpr std::size_t kMaxNativeKeys = 1024;

struct NativeCall {
  std::string command;
  std::string origin; // as the bridge's world saw it
  // The argument members sent as they are, by key; the parts are the JSON text of the other
  // members (an object), then the UTF-8 text of each key's member, one after another.
  std::vector<std::string> keys;
  std::vector<std::size_t> lengths; // of each part, in bytes
  std::size_t total = 0;            // all parts
};

// A call message's parameters; an error for any other type or shape, for parts that do not match
// the keys, for texts that are not UTF-8 or hold a NUL.
Result<NativeCall> read_native_call(GVariant *parameters);

// The argument object put together: `skeleton` must parse (depth bounded) to an object that has
// none of `keys`, the keys must differ, and each text must be UTF-8. Nothing when they do not
// make one (the page then gets the same error as for arguments that are not JSON).
std::optional<nlohmann::json> assemble_arguments(std::string_view skeleton,
                                                 const std::vector<std::string> &keys,
                                                 std::vector<std::string> texts);

// How a large answer travels to the page: a successful text value that is UTF-8 goes as it is
// (its bytes are the text); anything else as the whole reply text.
struct AnswerBody {
  bool is_value = false;
  std::string_view bytes; // the value's text, when is_value
};
AnswerBody answer_body(const CommandResult &result);

} // namespace fernwick::platform::gtk
