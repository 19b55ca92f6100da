#pragma once

// The pages of an Ogg stream, as far as the codec tests look into them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorrely::codec::test {

struct OggPage {
  std::int64_t granule = 0; // the granule position (samples at 48 kHz for Opus)
  // The page's bytes with its stream serial number and checksum zeroed, which differ between
  // two encodings of the same samples (the serial number is chosen at random).
  std::string comparable;
  std::size_t body_offset = 0; // where the page's body starts in it
};

// Every page of `bytes`; a test failure when they are not whole Ogg pages.
std::vector<OggPage> ogg_pages(std::string_view bytes);

// The packets of the stream: the pages' bodies joined, followed by the last page's granule
// position. Two encodings of the same samples have the same packets even where libogg breaks
// the pages at other places (the Vorbis writer pages by bytes, and so by how much was written
// at a time).
std::string ogg_packets(std::string_view bytes);

} // namespace sorrely::codec::test
