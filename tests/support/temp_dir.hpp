#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mp::test {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures: bytes as written, and writing a fixture file.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Names of the entries of a directory, sorted.
std::vector<std::string> list_directory(const std::filesystem::path& dir);

}  // namespace mp::test
