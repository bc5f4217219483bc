#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

// Renames a file that could not be read to "<path>.unreadable-<now_ms>" beside it (with "-<n>"
// added when that name is taken), so that the next save, which writes a new file in its place,
// cannot replace what it held. Whatever stands at `path` is moved as it is: a FIFO, a directory
// or a symbolic link itself, never what a link points to. Returns the new path. Error: "Failed
// to move {path} aside to {aside}" caused by the system's error.
Result<std::filesystem::path> move_unreadable_file_aside(const std::filesystem::path& path,
                                                         std::uint64_t now_ms);

// The same for a file put aside for another `reason` (a word, e.g. "superseded"):
// "<path>.<reason>-<now_ms>".
Result<std::filesystem::path> move_file_aside(const std::filesystem::path& path,
                                              std::string_view reason, std::uint64_t now_ms);

}  // namespace mp
