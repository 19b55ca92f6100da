#pragma once

// Large weights read where they lie. An ONNX file normally embeds its weights, and the runtime
// copies every one of them onto its heap when it opens the file, so a loaded model costs its
// file's size in private memory. A weight stored as external data, by contrast, is mapped from
// its file and shared with the page cache. This rewrites a model's description so that each large
// weight refers to its own bytes inside the model file itself, as external data: the runtime
// then maps the very same bytes instead of copying them, and computes with identical values.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorrely {

// The weights smaller than this stay embedded: mapping saves nothing on a few bytes.
inline constexpr std::size_t kWeightsInPlaceMinBytes = 4096;

// `model` is the whole content of an ONNX file named `file_name` (a bare name: the runtime
// resolves it in the model's folder). Returns the model with the raw data of every initializer of
// the main graph that holds at least min_bytes replaced by a reference to the same bytes in
// `file_name` (location, offset, length); every other byte is kept as it was. Returns nothing when
// no weight qualifies or the bytes are not a well-formed model at the levels it walks (the model,
// its graph, the graph's initializers); the caller then loads the file as it is.
std::optional<std::string> weights_in_place(std::string_view model, std::string_view file_name,
                                            std::size_t min_bytes = kWeightsInPlaceMinBytes);

// weights_in_place of the ONNX file at `path`, read through a read-only mapping (so that reading
// it costs no private memory either). Nothing when the file cannot be read or mapped.
std::optional<std::string> read_weights_in_place(const std::filesystem::path &path);

} // namespace sorrely
