// Runs a fuzz target over inputs kept on disk, without libFuzzer: each argument is a file, or a
// folder whose files (sorted by name, not descending into subfolders) are each one input. Every
// input goes once through LLVMFuzzerTestOneInput, in a buffer of exactly its size so that the
// sanitizers of a sanitizer build see reads past its end. Arguments that start with '-' are
// libFuzzer options and are ignored, so that the same command line serves both.
//
// A crash or abort in the target ends the program with that failure. Finding no input at all is a
// failure too: a replay that replays nothing checks nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

bool run_one(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz runner: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // new[] of zero elements still gives a pointer that may be passed but not read.
  const auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  LLVMFuzzerTestOneInput(buffer.get(), bytes.size());
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg.front() == '-')
      continue;
    const fs::path path(arg);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> files;
      for (const auto &entry : fs::directory_iterator(path, ec)) {
        if (entry.is_regular_file())
          files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto &file : files) {
        std::fprintf(stderr, "fuzz runner: %s\n", file.c_str());
        ok = run_one(file) && ok;
        ++count;
      }
    } else if (fs::is_regular_file(path, ec)) {
      std::fprintf(stderr, "fuzz runner: %s\n", path.c_str());
      ok = run_one(path) && ok;
      ++count;
    } else {
      std::fprintf(stderr, "fuzz runner: no such file or folder: %s\n", arg.c_str());
      ok = false;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER... (found no input to run)\n", argv[0]);
    return 1;
  }
  std::fprintf(stderr, "fuzz runner: %zu inputs ran%s\n", count, ok ? "" : ", some unreadable");
  return ok ? 0 : 1;
}
