#pragma once

#include <filesystem>

#include "utils/error.hpp"

namespace mp {

// The data directory itself may be a symbolic link: the user named it on the command line. What
// the daemon keeps inside it never is. It may exist with any mode, so others may be able to
// write there, and a directory swapped for a link would send the daemon's writes (and reads)
// anywhere on the system.

// Error "{dir} is a symbolic link: links inside the data directory are not followed" when `dir`
// is a symbolic link; success otherwise (a missing entry or one of another kind is for the
// caller's own steps to meet).
Result<void> refuse_linked_directory(const std::filesystem::path& dir);

// Creates data_dir/relative (kCreatedDirectoryMode): the data directory with its parents
// as they are, then each directory below it in turn, refusing one that is a symbolic link before
// anything is made or written through it. Errors: refuse_linked_directory's, or the system's
// text (e.g. "Not a directory (os error 20)" when a file stands in the way).
Result<void> create_data_subdirectory(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& relative);

// Error as refuse_linked_directory's for the first directory below data_dir on the way to
// data_dir/relative that is a symbolic link; success otherwise. Nothing is created.
Result<void> refuse_linked_subdirectory(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& relative);

// A directory the daemon writes to while it runs, known as the data directory and the way below
// it: a directory on that way can be swapped for a link at any time, not only before start-up,
// so each write looks again.
struct DataSubdirectory {
  std::filesystem::path data_dir;
  std::filesystem::path relative;  // empty: the data directory itself

  std::filesystem::path path() const { return relative.empty() ? data_dir : data_dir / relative; }
};

}  // namespace mp
