// Feeds arbitrary bytes through the text pipeline the way a request does: validation of the
// whole text, chunking, then normalisation and id conversion of each chunk. Ill-formed UTF-8 and
// unknown languages must come back as sorrely::ValueError and nothing else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "sorrely/base/errors.h"
#include "sorrely/text/chunk.h"
#include "sorrely/text/unicode_processor.h"
#include "sorrely/text/utf8.h"

namespace {

const sorrely::UnicodeProcessor &processor() {
  static const sorrely::UnicodeProcessor instance = [] {
    // A table shorter than the Basic Multilingual Plane, so that lookups past its end happen.
    const auto path = std::filesystem::temp_directory_path() / "preprocess_fuzz_indexer.json";
    std::ofstream out(path);
    out << "[";
    for (int cp = 0; cp < 0x3000; ++cp)
      out << (cp ? "," : "") << (cp % 7 == 3 ? -1 : cp);
    out << "]";
    out.close();
    return sorrely::UnicodeProcessor(path);
  }();
  return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the language and the chunk limit; the rest is the text.
  const std::uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  static const char *const kLangs[] = {nullptr, "en", "ko", "na", "xx"};
  const char *lang_code = kLangs[selector % 5];
  const std::optional<std::string> lang =
      lang_code ? std::optional<std::string>(lang_code) : std::nullopt;
  const int max_len = 5 + selector / 5; // 5..56: below 10 must be refused

  const bool well_formed = sorrely::utf8::is_valid(text);
  try {
    processor().validate_text(text);
    const auto chunks = sorrely::chunk_text(text, max_len);
    if (max_len < 10)
      __builtin_trap();
    for (const auto &chunk : chunks) {
      if (!sorrely::utf8::is_valid(chunk) || chunk.empty())
        __builtin_trap();
    }
    const auto [ids, mask] = processor()(chunks, lang);
    if (ids.size() != mask.size() || ids.shape[0] != static_cast<std::int64_t>(chunks.size())) {
      __builtin_trap();
    }
    if (!well_formed)
      __builtin_trap();
  } catch (const sorrely::ValueError &) {
    // Expected for ill-formed UTF-8, a limit below 10 and the unknown language "xx".
  }
  return 0;
}
