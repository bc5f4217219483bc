/*
 * Checks that timer_period_from_seconds passes ordinary second counts through and clamps larger
 * ones to kMaxTimerPeriod. UINT32_MAX seconds is already past the limit.
 */
#include "runtime/timer_period.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace mp {
namespace {

TEST(TimerPeriod, ClampsPeriodsTheClockCannotHold) {
  struct Row {
    const char* name;
    std::uint64_t seconds;
    std::chrono::seconds expected;
  };
  const Row rows[] = {
      {"ordinary", 900, std::chrono::seconds(900)},
      {"just under a century", 3153599999, std::chrono::seconds(3153599999)},
      {"largest u32 is beyond a century", UINT32_MAX, kMaxTimerPeriod},
      {"largest u64", UINT64_MAX, kMaxTimerPeriod},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each clamped result must still add to steady_clock::now() without overflowing, which the
    // EXPECT_GT below checks.
    const auto period = timer_period_from_seconds(row.seconds);
    EXPECT_EQ(period, row.expected);
    // "now + period" must stay representable in the steady clock's nanoseconds.
    EXPECT_GT(std::chrono::steady_clock::now() + period, std::chrono::steady_clock::now());
  }
}

}  // namespace
}  // namespace mp
