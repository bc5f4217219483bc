#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <spdlog/logger.h>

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

// What a loader does with its file once it could not read it: the load's `failure` as a warning
// (the loader's own text), then move_unreadable_file_aside, logged as the warning "Moved the
// unreadable {what} file aside to {aside}" or, when the move fails, as the error "{its error};
// the next save replaces it".
void set_unreadable_file_aside(spdlog::logger& log, std::string_view failure,
                               const std::filesystem::path& path, std::string_view what,
                               std::uint64_t now_ms);

}  // namespace mp
