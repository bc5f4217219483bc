/*
 * Walks a path below the data directory one component at a time, checking each step with lstat so
 * that a symbolic link is refused rather than followed. Creation makes each missing step itself
 * with mkdir.
 */
#include "utils/data_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/file_modes.hpp"

namespace mp {

Result<void> refuse_linked_directory(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return fail(fmt::format(
        "{} is a symbolic link: links inside the data directory are not followed", dir.string()));
  }
  return {};
}

Result<void> refuse_linked_subdirectory(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& relative) {
  auto dir = data_dir;
  // Prefixes are checked from the top down, so the first link on the way is the one reported. A
  // missing component passes.
  for (const auto& part : relative) {
    dir /= part;
    if (auto linked = refuse_linked_directory(dir); !linked) return linked;
  }
  return {};
}

Result<void> create_data_subdirectory(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& relative) {
  // The data directory and its parents go through make_directories, which follows links; only what
  // lies below is guarded.
  if (const auto ec = make_directories(data_dir)) return fail(os_error_text(ec.value()));
  auto dir = data_dir;
  for (const auto& part : relative) {
    dir /= part;
    // mkdir does not create through a final link. EEXIST means something already stands there, and
    // the checks below accept it only as a real directory.
    if (::mkdir(dir.c_str(), kCreatedDirectoryMode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return fail(os_error_text(err));
    // Looked at without following: a link is refused, not created through.
    if (auto linked = refuse_linked_directory(dir); !linked) return linked;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
    // A file in the way is the error a directory below it would meet.
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return {};
}

}  // namespace mp
