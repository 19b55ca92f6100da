#pragma once

// Text -> model input: normalises raw text, maps each character to the model's id through the
// model's character indexer ("onnx/unicode_indexer.json"), and tells before synthesis which
// characters a model cannot speak. One instance per loaded model; immutable after construction,
// so any number of threads may use it at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorrely/base/tensor.h"

namespace sorrely {

class UnicodeProcessor {
public:
  // Loads the indexer: a non-empty JSON array of integers whose position i holds the model's id
  // for code point i, or -1. Throws NotFoundError when the file is missing, ValueError when it is
  // malformed, not an array, empty or holds a non-integer entry.
  explicit UnicodeProcessor(const std::filesystem::path &unicode_indexer_path);

  // Every code point whose indexer entry is not -1.
  const std::set<char32_t> &supported_character_set() const { return supported_chars_; }

  // The normalised text (UTF-8) the model would see. With a language code the text is wrapped in
  // language tags; the code must be one of the engine's languages (ValueError otherwise).
  // Ill-formed UTF-8 raises ValueError.
  std::string preprocess_text(std::string_view text,
                              const std::optional<std::string> &lang = std::nullopt) const;

  // (valid, unsupported): the characters of `text` whose normalised form the model has no id
  // for, each once, as UTF-8 strings of one character, in ascending code-point order. A
  // character is reported as typed, never in its normalised form.
  std::pair<bool, std::vector<std::string>> validate_text(std::string_view text) const;
  // validate_text of the texts joined with nothing between them.
  std::pair<bool, std::vector<std::string>>
  validate_text_list(const std::vector<std::string> &texts) const;

  // (text_ids [B, T] int64, text_mask [B, 1, T] float) for a batch of B texts, T being the longest
  // normalised length; rows are padded with id 0 and mask 0. Ids are looked up at the code point
  // modulo 65536 and copied as they are (no validation here: callers validate first); a code
  // point past the end of the table gets -1, the table's own "no id".
  std::pair<Int64Tensor, FloatTensor>
  operator()(const std::vector<std::string> &texts,
             const std::optional<std::string> &lang = std::nullopt) const;

  const std::vector<std::int64_t> &indexer() const { return indexer_; }

private:
  bool is_supported(char32_t c) const { return c < indexer_.size() && indexer_[c] != -1; }

  std::vector<std::int64_t> indexer_;
  std::set<char32_t> supported_chars_;
};

// [B, 1, width] float mask holding 1.0 at positions below each row's length and 0.0 elsewhere.
// `width` 0 means the greatest length. Throws ValueError for a negative length or width.
FloatTensor length_to_mask(const std::vector<std::int64_t> &lengths, std::int64_t width = 0);

} // namespace sorrely
