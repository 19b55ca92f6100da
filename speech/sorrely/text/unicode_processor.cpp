/*
 * Loads a model's character table from JSON and uses it to turn text into id and mask tensors or
 * to list the characters without an id. The file is checked completely before the constructor
 * derives the supported set, so a constructed processor has a non-empty table. Text is decoded and
 * normalised before the table is consulted, both in validation and in the batch call, but only the
 * batch call wraps high code points and puts -1 where there is no id.
 */
#include "sorrely/text/unicode_processor.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/std.h>
#include <nlohmann/json.hpp>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/text/normalize.h"
#include "sorrely/text/utf8.h"
#include "tessra/json_input.h"

namespace sorrely {
namespace {

std::vector<std::int64_t> load_indexer(const std::filesystem::path &path) {
  auto log = get_logger("text");
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a directory or a path that
  // cannot be examined also ends as NotFoundError.
  if (!std::filesystem::is_regular_file(path, ec)) {
    log->error("Unicode indexer not found: {}", path.string());
    throw NotFoundError(fmt::format(
        "Unicode indexer file not found at {}. Please ensure the model is properly downloaded.",
        path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PermissionError(fmt::format("Unicode indexer file at {} cannot be read", path.string()));
  }

  std::ostringstream content;
  // An empty file leaves the string empty, which the parser rejects, so it is reported as
  // malformed rather than as an empty table.
  content << in.rdbuf();
  auto parsed = tessra::parse_json_input<nlohmann::json>(std::move(content).str());
  if (!parsed) {
    // The parser's own message goes to the log; the exception carries the advice meant for the
    // user.
    log->error("Invalid unicode indexer format: {}", parsed.error().message);
    throw ValueError(fmt::format(
        "Unicode indexer file is malformed at {}. Please re-download the model.", path.string()));
  }
  const nlohmann::json json = std::move(*parsed);
  if (!json.is_array()) {
    throw ValueError(fmt::format("Unicode indexer must be a list, got {}", json.type_name()));
  }
  if (json.empty())
    throw ValueError("Unicode indexer is empty");

  std::vector<std::int64_t> table;
  table.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto &entry = json[i];
    // The JSON library stores non-negative integers as unsigned 64-bit values, so
    // 9223372036854775808 passes is_number_integer but would turn negative in an int64_t. Negative
    // integers are stored signed and already fit.
    const bool fits = entry.is_number_integer() &&
                      (!entry.is_number_unsigned() ||
                       entry.get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      throw ValueError(
          fmt::format("Unicode indexer entry {} must be an integer, got {}", i, entry.dump()));
    }
    table.push_back(entry.get<std::int64_t>());
  }
  log->info("Loaded unicode indexer from {} ({} entries)", path.string(), table.size());
  return table;
}

} // namespace

UnicodeProcessor::UnicodeProcessor(const std::filesystem::path &unicode_indexer_path)
    : indexer_(load_indexer(unicode_indexer_path)) {
  for (std::size_t cp = 0; cp < indexer_.size(); ++cp) {
    // Code points arrive in ascending order, so the end() hint makes each insertion constant time
    // on average.
    if (indexer_[cp] != -1)
      supported_chars_.insert(supported_chars_.end(), static_cast<char32_t>(cp));
  }
}

std::string UnicodeProcessor::preprocess_text(std::string_view text,
                                              const std::optional<std::string> &lang) const {
  // Before "::" the name text means the namespace, although the parameter shares it: lookup there
  // ignores variables.
  return utf8::encode(text::normalize(utf8::decode(text), lang));
}

std::pair<bool, std::vector<std::string>>
UnicodeProcessor::validate_text(std::string_view text) const {
  std::u32string distinct = utf8::decode(text);
  // Sorting brings duplicates together for unique, which removes only adjacent ones, and gives the
  // ascending order of the result.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  // Each character is judged by what normalisation makes of it alone: the model only ever sees
  // the normalised form, but the user needs to hear about the character they typed.
  std::vector<std::string> unsupported;
  for (char32_t c : distinct) {
    // No language is passed, so tag characters are not judged here. The full stop that
    // normalisation may add is judged, which makes characters depend on "." having an id.
    const std::u32string normalized = text::normalize(std::u32string_view(&c, 1));
    const bool ok = std::all_of(normalized.begin(), normalized.end(),
                                [this](char32_t n) { return is_supported(n); });
    if (!ok)
      unsupported.push_back(utf8::encode(std::u32string_view(&c, 1)));
  }
  // The flag is computed first, since braced initialisers are evaluated left to right, and the
  // vector is moved only when the pair is built.
  return {unsupported.empty(), std::move(unsupported)};
}

std::pair<bool, std::vector<std::string>>
UnicodeProcessor::validate_text_list(const std::vector<std::string> &texts) const {
  std::string joined;
  for (const auto &t : texts)
    joined += t;
  return validate_text(joined);
}

std::pair<Int64Tensor, FloatTensor>
UnicodeProcessor::operator()(const std::vector<std::string> &texts,
                             const std::optional<std::string> &lang) const {
  std::vector<std::u32string> normalized;
  normalized.reserve(texts.size());
  std::vector<std::int64_t> lengths;
  lengths.reserve(texts.size());
  for (const auto &t : texts) {
    // Lengths are taken after normalisation, so they count the full stop, the tags and the parts
    // of split characters.
    normalized.push_back(text::normalize(utf8::decode(t), lang));
    lengths.push_back(static_cast<std::int64_t>(normalized.back().size()));
  }
  const std::int64_t width =
      lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());

  // Filling with 0 up front provides the padding; the loop writes only the real positions of each
  // row.
  Int64Tensor ids({static_cast<std::int64_t>(texts.size()), width}, std::int64_t{0});
  for (std::size_t b = 0; b < normalized.size(); ++b) {
    std::int64_t *row = ids.data.data() + b * static_cast<std::size_t>(width);
    for (std::size_t t = 0; t < normalized[b].size(); ++t) {
      // The models' tables are indexed by 16-bit code units; characters beyond the BMP wrap.
      const std::size_t index = normalized[b][t] & 0xFFFF;
      // The table may hold fewer than 65536 entries, so the wrapped index still needs a bounds
      // check.
      row[t] = index < indexer_.size() ? indexer_[index] : -1;
    }
  }
  return {std::move(ids), length_to_mask(lengths, width)};
}

FloatTensor length_to_mask(const std::vector<std::int64_t> &lengths, std::int64_t width) {
  if (width < 0)
    throw ValueError(fmt::format("Mask width must be non-negative, got {}", width));
  std::int64_t longest = 0;
  for (std::int64_t len : lengths) {
    if (len < 0)
      throw ValueError(fmt::format("Mask lengths must be non-negative, got {}", len));
    longest = std::max(longest, len);
  }
  // Decided after the loop, once the greatest length is known. If all lengths are 0 the width
  // stays 0 and the mask holds no elements.
  if (width == 0)
    width = longest;

  FloatTensor mask({static_cast<std::int64_t>(lengths.size()), 1, width}, 0.0f);
  for (std::size_t b = 0; b < lengths.size(); ++b) {
    auto row = mask.data.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(width));
    // The minimum keeps a long row from running into the next one: length 4 with width 2 writes
    // two ones.
    std::fill(row, row + std::min(lengths[b], width), 1.0f);
  }
  return mask;
}

} // namespace sorrely
