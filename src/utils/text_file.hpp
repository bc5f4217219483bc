#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace mp {

// Shared pieces of the daemon's line-oriented text files.

// The whole file. Error: "read {path}" caused by the system error.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file, which must be UTF-8. Errors: those of read_file_bytes, or
// "read {path}" caused by "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Lines split at line feeds, each without a trailing carriage return; no empty last line
// after a final line feed. Line i of the result is line i + 1 of the file.
std::vector<std::string_view> split_lines(std::string_view text);

// Text without surrounding ASCII white space.
std::string_view trim_space(std::string_view text);

// Fields separated by runs of ASCII white space.
std::vector<std::string_view> split_fields(std::string_view text);

// Creates `path`'s parent directory with all missing ancestors (mode 0777 before the umask);
// nothing to do for a bare file name. Error: "create directory {dir}" caused by the system error.
Result<void> create_parent_directories(const std::filesystem::path& path);

}  // namespace mp
