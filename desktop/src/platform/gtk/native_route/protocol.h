#pragma once

// What the window's process and the bridge's web process extension say to each other, as WebKit
// user messages: the names, the GVariant types of the parameters and what each member means. The
// texts themselves travel in shared memory blocks (shared_memory.h), one file descriptor per
// message.

namespace fernwick::platform::native_route {

// The extension's object in the bridge's isolated world: call(name, origin, keys, lengths, bytes,
// done) sends one call, and the bridge sets onanswer(number, kind, origin, text) to receive the
// answers pushed to the page.
inline constexpr const char *kNativeObject = "fernwickNative";

// Extension -> window: one call. (command, the origin the bridge saw, the keys of the argument
// members sent as they are, the byte length of each part), and the block that holds the parts one
// after another: first the JSON text of the other members (an object), then the UTF-8 text of each
// key's member.
inline constexpr const char *kCallMessage = "fernwick.call";
inline constexpr const char *kCallParameters = "(ssasat)";
// Window -> extension, the reply to a call: (kReplyText, the answer as the page API reads it) or
// (kReplyPushed, the number of the answer pushed just before, in decimal).
inline constexpr const char *kCallReply = "fernwick.reply";
inline constexpr const char *kCallReplyParameters = "(ss)";
inline constexpr const char *kReplyText = "reply";
inline constexpr const char *kReplyPushed = "pushed";

// Window -> extension: a large answer. (its number, the origin of the page it is for, its kind,
// its byte length) and the block that holds it. Kind kAnswerValue: the block holds the answer's
// text value in UTF-8; kAnswerReply: the whole answer as the page API reads it. The extension
// replies kAnswerTaken once the bridge holds the text, and the block is free again.
inline constexpr const char *kAnswerMessage = "fernwick.answer";
inline constexpr const char *kAnswerParameters = "(tsst)";
inline constexpr const char *kAnswerValue = "value";
inline constexpr const char *kAnswerReply = "reply";
inline constexpr const char *kAnswerTaken = "fernwick.answer-taken";

// The most bytes of blocks each side holds for one page, in each direction.
inline constexpr unsigned long long kBlockCapacity = 1ull << 30;

} // namespace fernwick::platform::native_route
