#pragma once

#include <filesystem>
#include <string_view>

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

// Flushes a directory's entries to disk (after a rename into it).
Result<void> sync_directory(const std::filesystem::path& directory);

}  // namespace mp
