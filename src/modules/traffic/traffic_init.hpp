#pragma once

#include <filesystem>

#include "modules/traffic/traffic_context.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace mp {

// The traffic module's one-time start-up work, run before its loop: the storage directories
// and default files, the legacy rate limits, the schedule, the rate-limit settings and the
// quota state, then, with --traffic-enable-storage, the hourly history with the devices and
// totals it gives. Errors stop start-up; a fault in the history is logged and skipped.
Result<void> initialize_traffic(TrafficContext& context, const Clock& clock);

// The steps of initialize_traffic, in its order. Each fills the context's shared stores from
// the files of the data directory.

// metrics/ and metrics/longterm/ (a symbolic link in place of either is refused, see
// create_data_subdirectory), then hostname_bindings.txt (empty) and rate_limit_policy.txt
// (default settings) when they do not exist. An existing file is never touched: when its
// status cannot be read the step leaves it alone and says so.
Result<void> ensure_traffic_storage_files(const std::filesystem::path& data_dir);

// Removes the temporary files of atomic replacements that a crash left in the data directory
// and in metrics/longterm/ (remove_stale_temporary_files, with the quota saves' time-named
// ones), each removal logged at info.
void remove_stale_temporary_files_of(const std::filesystem::path& data_dir);

// rate_limits_schedule.txt into `scheduled_limits`; the file is rewritten (atomically) when
// it held lines without an id or ending at 24:00.
Result<void> load_schedule_file(TrafficContext& context);

// rate_limit_policy.txt into the whitelist, its switch and the default limits. Never fails:
// an unreadable file leaves the cells as they were created, and is moved aside
// (move_unreadable_file_aside) with a warning naming it and its fault, so that no later save
// replaces the settings it holds.
void load_rate_limit_settings(TrafficContext& context);

// traffic_quotas.json into the quota store; a missing file leaves it empty. Errors:
// "failed to read {path}", "failed to parse {path}" (caused by the decoder's error),
// "unsupported traffic quota schema version {} in {path}", "invalid quota MAC {}".
Result<void> load_quota_state(TrafficContext& context, const Clock& clock);

}  // namespace mp
