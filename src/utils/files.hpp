#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace mp {

// Whole-file reads and the directories a file needs. Files are read to their end rather than
// by their reported size: files under /proc report 0 bytes.

// The whole file as bytes. Error: "read {path}" caused by the system error.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file, which must be UTF-8. Errors: those of read_file_bytes, or
// "read {path}" caused by "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The first line of a UTF-8 text file, trimmed of Unicode whitespace; none when the file cannot
// be read, is not valid UTF-8 or is empty. A file whose first line is blank gives "".
std::optional<std::string> read_first_line(const std::filesystem::path& path);

// Creates `path`'s parent directory with all missing ancestors (mode 0777 before the umask);
// nothing to do for a bare file name. Error: "create directory {dir}" caused by the system error.
Result<void> create_parent_directories(const std::filesystem::path& path);

}  // namespace mp
