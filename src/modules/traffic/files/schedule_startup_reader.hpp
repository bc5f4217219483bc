#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/error.hpp"

namespace mp {

// A line of rate_limits_schedule.txt that the start-up reader passed over, with why.
struct SkippedScheduleLine {
  std::size_t line = 0;  // 1-based, counting comment and empty lines
  std::string reason;
};

struct ScheduleFileReading {
  std::vector<ScheduledLimit> rules;  // in file order
  // A line had no id (one was made up) or ended at "24:00" (held as 23:59).
  bool needs_rewrite = false;
  std::vector<SkippedScheduleLine> skipped;
};

// The strict reader of the schedule file run once at start-up. A missing file is an empty
// schedule. Lines of the wrong shape (field count, id, keyword) are skipped and reported in
// `skipped`; a line of the right shape with a bad MAC, time, day list or limit fails with
// an error naming its line ("invalid start time at line 3", ...).
Result<ScheduleFileReading> read_schedule_file_at_startup(const std::filesystem::path& data_dir);

}  // namespace mp
