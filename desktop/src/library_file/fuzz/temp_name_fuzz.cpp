// Names in the library folder come from anywhere (other machines sync into it): a name read as
// one of our temporary files must be exactly the name we would have made for that writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library_file/temp_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first line is the target's file name, the rest the name found in the folder.
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const auto newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  const std::string_view name =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  using namespace fernwick::library_file;
  const pid_t writer = temporary_writer(name, target);
  if (writer < 0)
    std::abort();
  if (writer > 0 &&
      temporary_name(target, writer, name.substr(name.size() - kTemporarySuffixDigits)) != name)
    std::abort();
  return 0;
}
