#include "utils/move_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "utils/atomic_file.hpp"

namespace mp {
namespace {

// More moves in one millisecond than this is a loop gone wrong, not a user's file.
constexpr unsigned kAsideNameAttempts = 100;

std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view reason,
                                 std::uint64_t now_ms, unsigned attempt) {
  auto aside = path;
  aside += attempt == 0 ? fmt::format(".{}-{}", reason, now_ms)
                        : fmt::format(".{}-{}-{}", reason, now_ms, attempt);
  return aside;
}

// rename() without replacing an earlier aside copy. A file system that knows no
// RENAME_NOREPLACE gets a look first: only this daemon moves files aside in its directory.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::filesystem::path> move_unreadable_file_aside(const std::filesystem::path& path,
                                                         std::uint64_t now_ms) {
  return move_file_aside(path, "unreadable", now_ms);
}

void set_unreadable_file_aside(spdlog::logger& log, std::string_view failure,
                               const std::filesystem::path& path, std::string_view what,
                               std::uint64_t now_ms) {
  log.warn("{}", failure);
  if (auto moved = move_unreadable_file_aside(path, now_ms)) {
    log.warn("Moved the unreadable {} file aside to {}", what, moved->string());
  } else {
    log.error("{}; the next save replaces it", format_error_inline(moved.error()));
  }
}

Result<std::filesystem::path> move_file_aside(const std::filesystem::path& path,
                                              std::string_view reason, std::uint64_t now_ms) {
  for (unsigned attempt = 0;; ++attempt) {
    auto aside = aside_name(path, reason, now_ms, attempt);
    const int err = rename_without_replacing(path, aside);
    if (err == 0) {
      // The move is done whatever the flush gives: without it a power cut may only undo the
      // move, which leaves the file as whole as before under its old name.
      (void)sync_directory(path.parent_path());
      return aside;
    }
    if (err != EEXIST || attempt + 1 == kAsideNameAttempts) {
      return std::unexpected(os_error(
          fmt::format("Failed to move {} aside to {}", path.string(), aside.string()), err));
    }
  }
}

}  // namespace mp
