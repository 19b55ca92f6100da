// A voice style file as the engine meets it: imported, copied into the styles folder by hand, or
// named with --custom-style-path. The start-up scan must skip or offer it, and loading it must
// give a Style or one of the engine's errors; nothing else.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sorrely/base/errors.h"
#include "sorrely/core/voice_styles.h"
#include "sorrely/server/api/styles_store.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const fs::path dir = [] {
    const fs::path d =
        fs::temp_directory_path() / ("style_file_fuzz." + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("style_file_fuzz." + std::to_string(::getpid())),
                     ignored);
    });
    return d;
  }();
  const fs::path file = dir / "voice.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  const auto found = sorrely::server::scan(dir);
  try {
    const sorrely::Style style = sorrely::load_voice_style_from_json_file(file);
    // A file that loads passed the scan's format test too.
    if (found.count("voice") != 1)
      std::abort();
  } catch (const sorrely::Error &) {
  }
  return 0;
}
