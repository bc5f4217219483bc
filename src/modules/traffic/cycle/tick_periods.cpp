/*
 * Derives which periodic writes a tick owes; the first tick owes none.
 */
#include "modules/traffic/cycle/tick_periods.hpp"

namespace mp {

TickPeriods tick_periods(std::optional<std::uint64_t> previous_ms, std::uint64_t now_ms,
                         std::uint64_t checkpoint_interval_s) {
  TickPeriods due;
  if (!previous_ms) return due;
  due.hour_changed = hour_passed(*previous_ms, now_ms);
  if (checkpoint_interval_s != 0) {
    const std::uint64_t interval_ms = checkpoint_interval_s * 1000;
    // With a 60 s interval, ticks at 59 999 ms and 60 000 ms fall in periods 0 and 1, so the
    // second tick is due.
    due.checkpoint_due = now_ms / interval_ms > *previous_ms / interval_ms;
  }
  return due;
}

}  // namespace mp
