#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace mp {

// Replaces `target` with `bytes` so that a crash or a full disk leaves either the old file or
// the new one, never a truncated one: write a temporary file beside it (mode 0666 before the
// umask), flush it to disk, rename it over the target, flush the directory.
// On failure the temporary file is removed and the target is untouched.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The same with a temporary file name that a file format fixes (e.g. "<name>.tmp").
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const std::filesystem::path& temporary);

// Removes what replace_file_atomically leaves behind when a process dies between writing its
// temporary file and renaming it: regular files named "<target>.tmp.<pid>.<tid>" in `directory`
// (not below it) whose pid is this process's own or belongs to no running copy of this
// program. Call it at start-up, before this process writes there. Returns the paths removed;
// a directory that cannot be read removes nothing.
std::vector<std::filesystem::path> remove_stale_temporary_files(
    const std::filesystem::path& directory);

// Flushes a directory's entries to disk (after a rename into it).
Result<void> sync_directory(const std::filesystem::path& directory);

}  // namespace mp
