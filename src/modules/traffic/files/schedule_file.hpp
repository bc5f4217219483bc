#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

// rate_limits_schedule.txt in the data directory: two comment lines, then one line per rule
// "<id> <mac> schedule HH:MM HH:MM <7 day flags> <rx> <tx>".
inline constexpr std::string_view kScheduleFileName = "rate_limits_schedule.txt";

// The file's bytes for `rules`: sorted by MAC bytes, then start hour, then start minute, rules
// equal in those keys in list order. The caller's list is not reordered.
std::string format_schedule_file(std::span<const ScheduledLimit> rules);

// Rewrites the file whole, creating the data directory when missing. The new content replaces
// the old one atomically, so a failed save leaves the previous file as it was. Blocks on disk.
Result<void> save_scheduled_limits(const std::filesystem::path& data_dir,
                                   std::span<const ScheduledLimit> rules);

// The lenient reader: rules in file order; a missing file is an empty list; a file that cannot
// be read (or is not UTF-8) is an error. Lines that do not parse are skipped without a word.
// Besides the written form it accepts seven-field lines without an id (a fresh v4 UUID is
// given), day lists such as "1,3,5", and MACs as 12 hex digits.
Result<std::vector<ScheduledLimit>> load_scheduled_limits(const std::filesystem::path& data_dir);

}  // namespace mp
