#include "runtime/interval_timer.hpp"

namespace mp {

IntervalSchedule::TimePoint IntervalSchedule::following(TimePoint due, TimePoint now,
                                                        Duration period, MissedTicks missed) {
  auto next = due + period;
  if (missed == MissedTicks::skip && next <= now) {
    // Jump to the first multiple of the period after `now`, counted from the missed tick.
    const auto behind = (now - due) / period;
    next = due + (behind + 1) * period;
  }
  return next;
}

}  // namespace mp
