#include "utils/move_aside.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/atomic_file.hpp"

namespace mp {
namespace {

// Whether the new name was free and `file` now has it (false: the name is taken, try another).
Result<bool> rename_without_replacing(const std::filesystem::path& file,
                                      const std::filesystem::path& aside) {
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS) {
    // A file system that cannot refuse to replace: look first. Only start-up moves files aside,
    // before anything else writes into the directory, so nothing takes the name in between.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) return false;
    if (::rename(file.c_str(), aside.c_str()) == 0) return true;
    err = errno;
  }
  return std::unexpected(
      os_error(fmt::format("move {} aside to {}", file.string(), aside.string()), err));
}

}  // namespace

Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view reason,
                                         std::uint64_t now_ms) {
  // Enough for every file one daemon could put aside within one millisecond.
  constexpr int kAttempts = 100;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto aside = file;
    aside += attempt == 1 ? fmt::format(".{}-{}", reason, now_ms)
                          : fmt::format(".{}-{}-{}", reason, now_ms, attempt);
    auto moved = rename_without_replacing(file, aside);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) continue;
    // The move is done whatever the flush gives: without it a power cut may only undo the move,
    // which leaves the file as whole as before under its old name.
    (void)sync_directory(file.parent_path());
    return aside;
  }
  return fail(fmt::format("move {} aside: every name for it is taken", file.string()));
}

}  // namespace mp
