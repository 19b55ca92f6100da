#pragma once

// The audio formats of the OpenAI-compatible profile: everything the codec writes, MP3 when a
// request names none (as OpenAI answers), and the media types OpenAI answers with.
//
//   format  media type   rate of the bytes
//   wav     audio/wav    the model's
//   flac    audio/flac   the model's
//   ogg     audio/ogg    the model's (Vorbis)
//   mp3     audio/mpeg   the model's
//   opus    audio/opus   48 kHz (Ogg Opus; OpenAI names it by its codec, not its container)
//   pcm     audio/pcm    24 kHz, raw 16-bit little-endian mono (the rate goes in X-Sample-Rate)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/base/errors.h"
#include "sorrely/codec/formats.h"

namespace sorrely::openai {

// In the order the refusal's message lists them.
inline const std::vector<std::string> PROFILE_FORMATS = {"wav", "flac", "ogg",
                                                         "mp3", "opus", "pcm"};
inline constexpr codec::Format kDefaultProfileFormat = codec::Format::kMp3;

// A response_format the profile does not offer (aac, for one); keeps the value as sent.
class UnsupportedProfileFormat : public ValueError {
public:
  explicit UnsupportedProfileFormat(std::string value);
  const std::string &value() const { return value_; }

private:
  std::string value_;
};

// The format a request asks for: absent or empty gives mp3; otherwise the value trimmed of white
// space (the engine's notion of it, a no-break space too) and with ASCII letters lower-cased must
// be a name of PROFILE_FORMATS. UnsupportedProfileFormat otherwise.
codec::Format profile_format(const std::optional<std::string> &response_format);

// "unsupported response_format '{value}'; set response_format to one of: wav, flac, ogg, mp3,
// opus, pcm", the value quoted as sent (control characters escaped).
std::string unsupported_format_message(std::string_view value);

std::string_view media_type(codec::Format format);

} // namespace sorrely::openai
