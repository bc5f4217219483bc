#pragma once

#include <filesystem>

#include "utils/error.hpp"

namespace mp {

// The data directory itself may be a symbolic link: the user named it on the command line. What
// the daemon keeps inside it never is. The directory's mode follows the umask, so others may be
// able to write there, and a directory swapped for a link would send the daemon's writes (and
// reads) anywhere on the system.

// Error "{dir} is a symbolic link: links inside the data directory are not followed" when `dir`
// is a symbolic link; success otherwise (a missing entry or one of another kind is for the
// caller's own steps to meet).
Result<void> refuse_linked_directory(const std::filesystem::path& dir);

// Creates data_dir/relative (mode 0777 before the umask): the data directory with its parents
// as they are, then each directory below it in turn, refusing one that is a symbolic link before
// anything is made or written through it. Errors: refuse_linked_directory's, or the system's
// text (e.g. "Not a directory (os error 20)" when a file stands in the way).
Result<void> create_data_subdirectory(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& relative);

}  // namespace mp
