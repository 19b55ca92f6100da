/*
 * Splits a byte string into Ogg pages and reduces them to what two encodings of the same samples
 * share. Each length is checked before the bytes it covers are read; at the first bad page the
 * test fails and the pages found so far are returned.
 */
#include "ogg_pages.h"

#include <gtest/gtest.h>

namespace sorrely::codec::test {

std::vector<OggPage> ogg_pages(std::string_view bytes) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // 27 bytes of header, then one lacing value per segment, then the segments.
    if (bytes.size() - at < 27 || bytes.substr(at, 4) != "OggS") {
      ADD_FAILURE() << "no Ogg page at byte " << at;
      return pages;
    }
    const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t segments = u8(26);
    if (bytes.size() - at < 27 + segments) {
      ADD_FAILURE() << "truncated page at byte " << at;
      return pages;
    }
    std::size_t body = 0;
    // Lacing values 255 and 10 make a body of 265 bytes and a page of 27 + 2 + 265 = 294.
    for (std::size_t s = 0; s < segments; ++s)
      body += u8(27 + s);
    const std::size_t length = 27 + segments + body;
    if (bytes.size() - at < length) {
      ADD_FAILURE() << "truncated page at byte " << at;
      return pages;
    }
    OggPage page;
    page.body_offset = 27 + segments;
    // The granule is little-endian in bytes 6 to 13, so it is built from the top byte down: 0x80
    // 0xBB and six zeros give 0xBB80, or 48000.
    for (int i = 7; i >= 0; --i)
      page.granule = (page.granule << 8) | u8(6 + static_cast<std::size_t>(i));
    page.comparable = std::string(bytes.substr(at, length));
    page.comparable.replace(14, 4, 4, '\0'); // serial number
    page.comparable.replace(22, 4, 4, '\0'); // checksum
    pages.push_back(std::move(page));
    at += length;
  }
  return pages;
}

std::string ogg_packets(std::string_view bytes) {
  std::string packets;
  const std::vector<OggPage> pages = ogg_pages(bytes);
  for (const OggPage &page : pages)
    packets += page.comparable.substr(page.body_offset);
  // The closing granule makes streams with equal bodies but different recorded lengths compare as
  // different.
  if (!pages.empty())
    packets += " granule " + std::to_string(pages.back().granule);
  return packets;
}

} // namespace sorrely::codec::test
