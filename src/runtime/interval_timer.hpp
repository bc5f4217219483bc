#pragma once

#include <chrono>

namespace mp {

// What a periodic task does with ticks it missed while a pass ran late.
enum class MissedTicks {
  // Every missed tick fires at once, one after another, until the schedule has caught up.
  burst,
  // One tick fires at once; later ticks fall again on the original multiples of the period.
  skip,
};

// The deadlines of one periodic duty of a task: the first is due at `first`, the next ones every
// period. It holds no timer: a task keeps one schedule per duty (a drain, a save) and sleeps on
// its one WakeTimer until the nearest of them (see TaskWait), so that no duty's deadline is ever
// taken by another's.
class IntervalSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  IntervalSchedule(TimePoint first, Duration period, MissedTicks missed)
      : period_(period), missed_(missed), next_(first) {}

  TimePoint next_deadline() const { return next_; }

  // Whether a tick is due at `now`; a due tick is taken (the schedule moves past it).
  bool take_due(TimePoint now) {
    if (now < next_) return false;
    next_ = following(next_, now, period_, missed_);
    return true;
  }

  // The deadline after the tick due at `due`, taken at `now`.
  static TimePoint following(TimePoint due, TimePoint now, Duration period, MissedTicks missed);

 private:
  Duration period_;
  MissedTicks missed_;
  TimePoint next_;
};

}  // namespace mp
