/*
 * Checks IntervalSchedule::following with a 5 s period on a table of cases. A tick that finishes
 * on time or exactly one period late is followed by the next multiple, 5 s or 10 s. A tick that
 * finishes 12 s late gives 15 s under skip but 5 s under burst, which is the first missed tick.
 */
#include "runtime/interval_timer.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(IntervalSchedule, SchedulesTheFollowingTick) {
  const TimePoint start{};
  struct Row {
    const char* name;
    MissedTicks missed;
    std::chrono::seconds completed_after;  // when the tick due at `start` completed
    std::chrono::seconds next;
  };
  const Row rows[] = {
      {"on time, skip", MissedTicks::skip, 0s, 5s},
      {"on time, burst", MissedTicks::burst, 0s, 5s},
      {"late by 12 s, skip lands on the next multiple", MissedTicks::skip, 12s, 15s},
      {"late by exactly one period, skip", MissedTicks::skip, 5s, 10s},
      {"late by 12 s, burst catches up one by one", MissedTicks::burst, 12s, 5s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IntervalSchedule::following(start, start + row.completed_after, 5s, row.missed),
              start + row.next);
  }
}

}  // namespace
}  // namespace mp
