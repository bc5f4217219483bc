#include "utils/file_modes.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace mp {
namespace {

bool names_a_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::error_code make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_directories(parent)) return made;
  }
  if (::mkdir(dir.c_str(), kCreatedDirectoryMode) == 0) return {};
  const int err = errno;
  // Made meanwhile by someone else (or `dir` ends in a slash and its parent was this one).
  if (err == EEXIST && names_a_directory(dir)) return {};
  return {err, std::generic_category()};
}

}  // namespace mp
