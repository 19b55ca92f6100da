// Feeds arbitrary bytes to the rewrite of a model's weights as references into its own file.
// Model files come from a download, so any bytes may arrive: the rewrite must never read outside
// them, and what it writes must itself be a well-formed model.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorrely/core/weights_in_place.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view model(reinterpret_cast<const char *>(data), size);
  const auto rewritten = sorrely::weights_in_place(model, "m.onnx", 1);
  // Weights once moved are references: a second pass walks the result and finds nothing to move.
  if (rewritten && sorrely::weights_in_place(*rewritten, "m.onnx", 1))
    std::abort();
  return 0;
}
