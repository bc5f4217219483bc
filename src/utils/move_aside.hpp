#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

// Renames `file` (the entry itself: a symbolic link moves as a link) to
// "<file>.<reason>-<now_ms>" in its own directory, then flushes the directory so that the new
// name lasts (a failed flush is not reported: the move is done, and a power cut could only undo
// it). The name never replaces an earlier file: when it is taken, "-2", "-3", ... are
// tried after it. Returns the new path; on failure `file` stays where it was.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view reason,
                                         std::uint64_t now_ms);

}  // namespace mp
