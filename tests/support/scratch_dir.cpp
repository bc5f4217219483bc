/*
 * A scratch directory made with mkdtemp and removed on destruction, plus helpers that read and
 * write whole files byte for byte.
 */
#include "support/scratch_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mp::test {

ScratchDir::ScratchDir() {
  auto pattern = (std::filesystem::temp_directory_path() / "mp-scratch-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that cannot be opened yields an empty string rather than an error.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace mp::test
