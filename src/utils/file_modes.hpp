#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace mp {

// The modes the daemon creates its files and directories with. Its data files hold the stored
// policies, quotas, names and history, and its lease holds an interface: only their owner may
// change them, whatever umask the daemon was started with. The modes are handed to the system
// call that creates, so a stricter umask still takes away what it takes away.
inline constexpr mode_t kCreatedFileMode = 0644;
inline constexpr mode_t kCreatedDirectoryMode = 0755;

// Creates `dir` and each missing ancestor with kCreatedDirectoryMode; nothing to do when it is a
// directory already (also through a link). Directories that exist keep their modes. The error
// is the system's as std::filesystem::create_directories gives it: the errno of the failed
// step, or not_a_directory when something else is in the way.
std::error_code make_directories(const std::filesystem::path& dir);

}  // namespace mp
