#pragma once

#include <cstdint>
#include <optional>

namespace mp {

inline constexpr std::uint64_t kMsPerHour = 3'600'000;

// Which periodic writes a traffic tick owes. A tick is due for a period when its period number
// differs from the previous tick's, not only when it lands on the boundary second: a late or
// skipped tick must still close the hour (or take the checkpoint) it stepped over.
struct TickPeriods {
  bool hour_changed = false;
  bool checkpoint_due = false;
};

// `previous_ms` is the time of the previous tick (none before the first one);
// `checkpoint_interval_s` is the accumulator checkpoint interval (0 means never).
TickPeriods tick_periods(std::optional<std::uint64_t> previous_ms, std::uint64_t now_ms,
                         std::uint64_t checkpoint_interval_s);

// True when `now_ms` lies in a later hour than `last_ms`: the accumulator last touched at
// `last_ms` belongs to an hour that is over.
inline bool hour_passed(std::uint64_t last_ms, std::uint64_t now_ms) {
  return now_ms / kMsPerHour > last_ms / kMsPerHour;
}

// The end of the hour that `ms` lies in: the start of the next one.
inline std::uint64_t end_of_hour(std::uint64_t ms) {
  return ms - ms % kMsPerHour + kMsPerHour;
}

}  // namespace mp
