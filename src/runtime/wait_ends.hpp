#pragma once

#include <algorithm>
#include <vector>

#include "runtime/latch.hpp"
#include "runtime/wake_timer.hpp"

namespace mp {

// What ends a task's wait for work queued on a blocking lane before the work's result is there.
// Work that has not begun when an end comes is withdrawn: its lane passes over it and it never
// runs. For work already under way, each list says what an end does.
struct WaitEnds {
  // End the wait at once; work under way runs on without the waiter and its result is dropped, so
  // such work must own everything it touches.
  std::vector<Latch> any_time;
  // End the wait only while the work has not begun; work under way is waited for, and may touch
  // what the waiter's frame holds.
  std::vector<Latch> before_start;

  bool any_time_set() const {
    return std::any_of(any_time.begin(), any_time.end(), [](const Latch& l) { return l.is_set(); });
  }
  bool before_start_set() const {
    return std::any_of(before_start.begin(), before_start.end(),
                       [](const Latch& l) { return l.is_set(); });
  }
  // For a task that sleeps on one timer: each end wakes it, and it checks the lists at each wake.
  void wake_on_set(const WakeTimer& timer) const {
    for (const auto& end : any_time) end.wake_on_set(timer);
    for (const auto& end : before_start) end.wake_on_set(timer);
  }
};

}  // namespace mp
