/*
 * Turns a request's response_format into a codec format, or throws an error that carries the value
 * as sent, and gives the media type for each format.
 */
#include "sorrely/openai/response_format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/text/quote.h"
#include "sorrely/text/whitespace.h"
#include "tessra/ascii.h"
#include "tessra/utf8.h"

namespace sorrely::openai {

// The base class is built before value_, so the message is made while value still holds its text;
// the move comes after.
UnsupportedProfileFormat::UnsupportedProfileFormat(std::string value)
    : ValueError(unsupported_format_message(value)), value_(std::move(value)) {}

codec::Format profile_format(const std::optional<std::string> &response_format) {
  if (!response_format || response_format->empty())
    return kDefaultProfileFormat;
  // Only ASCII names can match, so text that is not UTF-8 is refused as it is.
  const auto decoded = tessra::utf8::decode(*response_format);
  if (decoded) {
    // Trimming works on the decoded text, so a no-break space, two bytes in UTF-8, goes as a
    // whole; the result is encoded again for the lookup.
    const std::string name = tessra::ascii_lower(tessra::utf8::encode(trim(*decoded)));
    const auto format = codec::format_named(name);
    if (format)
      return *format;
  }
  // Takes the untrimmed value, so "AAC " is shown with its space.
  throw UnsupportedProfileFormat(*response_format);
}

std::string unsupported_format_message(std::string_view value) {
  return fmt::format("unsupported response_format {}; set response_format to one of: {}",
                     quote_text(value), fmt::join(PROFILE_FORMATS, ", "));
}

std::string_view media_type(codec::Format format) {
  switch (format) {
  case codec::Format::kWav:
    return "audio/wav";
  case codec::Format::kFlac:
    return "audio/flac";
  case codec::Format::kOgg:
    return "audio/ogg";
  case codec::Format::kMp3:
    return "audio/mpeg";
  case codec::Format::kOpus:
    return "audio/opus";
  case codec::Format::kPcm:
    break;
  }
  return "audio/pcm";
}

} // namespace sorrely::openai
