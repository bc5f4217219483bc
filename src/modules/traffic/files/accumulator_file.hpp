#pragma once

// accumulator.json: the checkpoint of every device's hour in progress, in the long-term
// directory. Pretty JSON (two-space indentation), keys in this order:
//   {"saved_at_ms": n, "accumulators": [["<12 hex digits>", {accumulator}], ...]}
// with the 18 accumulator keys in DeviceStatsAccumulator's field order; the four rate keys hold
// {"samples", "avg", "max", "min", "p90", "p95", "p99"}; "ipv4" is [a, b, c, d] or null.
// Reading: every key required except "ipv4" (absent = none) and "needs_recalibration"
// (absent = false); a key twice is refused; unknown keys are skipped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/traffic/stores/device_stats.hpp"
#include "utils/error.hpp"

namespace mp {

class LongTermStore;

struct AccumulatorSnapshot {
  std::uint64_t saved_at_ms = 0;
  // (MAC as 12 lower-case hex digits, accumulator); order carries no meaning.
  std::vector<std::pair<std::string, DeviceStatsAccumulator>> accumulators;
};

inline constexpr std::string_view kAccumulatorFileName = "accumulator.json";

// An hour of per-second rate samples is about 360 kB per device in the pretty form: the general
// file limit would refuse a busy network's checkpoint.
inline constexpr std::uint64_t kAccumulatorFileLimit = std::uint64_t{1} << 30;

std::string encode_accumulator_snapshot(const AccumulatorSnapshot& snapshot);
Result<AccumulatorSnapshot> decode_accumulator_snapshot(std::string_view text);

// With no accumulator, removes accumulator.json when present; otherwise writes a copy of the map
// (saved_at_ms = now) through an atomic replacement, creating the directory when missing. The
// `accumulators` lock is held only for the copy; the caller must not hold it. The closed hours
// still queued for their ring files are written before the file is put in place (or removed).
// Once the new checkpoint (or the removal of the last one) is on disk, the removal record goes
// with what it said of the older one (clear_removal_record). Logs "Saved {} accumulator(s) to {}"
// at debug. Refuses to touch the file (refuse_linked_dir's error) while a directory on the way to
// it is a symbolic link. The closed hours still to write are written first (write_queued_hours).
// A device whose closed hour did not reach its ring file (failed_hour_writes) has, in place of
// its hour in progress, the hour the checkpoint on disk held of it when its write first failed
// (LongTermStore::carried_hours), until its hours land: that may be the closed hour's last copy
// on disk. A device whose write first fails while the new file is made, or whose hour the file
// on disk cannot be read for, keeps that file as it is: the error is "not replacing {path}: a
// closed hour did not reach its ring file" (with the read's causes).
Result<void> save_accumulators(LongTermStore& store);

}  // namespace mp
