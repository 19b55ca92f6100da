// What a web process may send through the extension's route: a call message's parameters and the
// block its arguments lie in. Input: a 16-bit little-endian length, that many bytes of the
// serialised parameters (GVariant "(ssasat)", read as untrusted), then the block. Nothing may crash
// the shell; arguments put together hold exactly the object's members and the texts given.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/native_call.h"
#include "tessra/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace fernwick::platform::gtk;
  if (size < 2)
    return 0;
  const std::size_t length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  GBytes *serialised = g_bytes_new(data + 2, length);
  GVariant *parameters =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(ssasat)"), serialised, FALSE));
  g_bytes_unref(serialised);
  auto call = read_native_call(parameters);
  g_variant_unref(parameters);
  const char *block = reinterpret_cast<const char *>(data + 2 + length);
  const std::size_t block_size = size - 2 - length;
  if (!call || call->total > block_size)
    return 0;
  if (call->lengths.size() != call->keys.size() + 1)
    std::abort();
  std::string skeleton(block, call->lengths[0]);
  std::vector<std::string> texts;
  std::size_t at = call->lengths[0];
  for (std::size_t i = 1; i < call->lengths.size(); ++i) {
    texts.emplace_back(block + at, call->lengths[i]);
    at += call->lengths[i];
  }
  const std::vector<std::string> given = texts;
  auto args = assemble_arguments(skeleton, call->keys, std::move(texts));
  if (!args)
    return 0;
  const auto object = tessra::parse_json_input<nlohmann::json>(skeleton);
  if (!args->is_object() || !object || args->size() != object->size() + call->keys.size())
    std::abort();
  for (std::size_t i = 0; i < call->keys.size(); ++i) {
    if ((*args)[call->keys[i]] != given[i])
      std::abort();
  }
  return 0;
}
