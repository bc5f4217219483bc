/*
 * Creates a uniquely named temporary directory and removes it with all its contents on
 * destruction. Also provides whole-file binary read and write helpers that throw on failure, and a
 * sorted directory listing for test fixtures.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace mp::test {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer; on
  // success that buffer holds the final name.
  auto pattern = (std::filesystem::temp_directory_path() / "mp-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload of remove_all does not throw, so a failed removal cannot escape the
  // destructor; the error is dropped.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_directory(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no order, so sorting makes the listing stable for comparisons.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace mp::test
