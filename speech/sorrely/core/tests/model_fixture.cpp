/*
 * Overwrites a test file with exact bytes, since binary mode leaves newlines untranslated.
 */
#include "model_fixture.h"

#include <fstream>

namespace sorrely::test_support {

void write_file(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

} // namespace sorrely::test_support
