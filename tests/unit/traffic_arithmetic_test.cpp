/*
 * Checks the traffic cycle's arithmetic. rate_per_second gives bytes per second from two counter
 * readings and the milliseconds between them. saturating_add and counter_delta clamp rather than
 * wrap. tick_periods tells whether a tick crossed an hour or a checkpoint boundary.
 */
#include "modules/traffic/cycle/traffic_arithmetic.hpp"
#include "modules/traffic/cycle/tick_periods.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace mp {
namespace {

// The rate is (total − previous) × 1000 / elapsed_ms, rounded down and computed without overflow.
// For example, 1,000 bytes over 3,000 ms gives 333, and kU64Max over 2,000,000 ms gives exactly
// kU64Max/2,000. The result is 0 when the total went down or no time passed, and saturates at
// kU64Max.
TEST(TrafficArithmetic, RatesAreExactAndSaturate) {
  struct Row {
    const char* name;
    std::uint64_t total, previous, elapsed_ms, rate;
  };
  const Row rows[] = {
      {"one second", 5'000, 1'000, 1'000, 4'000},
      {"rounded down", 1'000, 0, 3'000, 333},
      {"late tick halves the rate", 2'000, 0, 2'000, 1'000},
      {"total below the previous total", 10, 20, 1'000, 0},
      {"delta whose product with 1000 exceeds 64 bits", kU64Max, 0, 1'000, kU64Max},
      {"huge delta over a long gap", kU64Max, 0, 2'000'000, kU64Max / 2'000},
      {"same millisecond", 10, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rate_per_second(row.total, row.previous, row.elapsed_ms), row.rate);
  }
  EXPECT_EQ(saturating_add(kU64Max - 1, 5), kU64Max);
  // A reading below the previous one counts as no traffic, not as a wrapped huge delta.
  EXPECT_EQ(counter_delta(3, 7), 0u);
}

// hour_changed is set when now lies in a later hour than previous, however many seconds were
// skipped. checkpoint_due is set when now crosses a multiple of interval_s seconds. For example,
// 7h+599,000 to 7h+600,500 crosses 600,000 ms but no hour. Neither is set on the first tick or
// when the clock goes back, and an interval of 0 never makes a checkpoint due.
TEST(TrafficArithmetic, PeriodsChangeOnTheFirstTickPastTheBoundary) {
  constexpr std::uint64_t h = kMsPerHour;
  struct Row {
    const char* name;
    std::optional<std::uint64_t> previous;
    std::uint64_t now;
    std::uint64_t interval_s;
    bool hour_changed, checkpoint_due;
  };
  const Row rows[] = {
      {"first tick ever", std::nullopt, 7 * h, 600, false, false},
      {"tick on the boundary second", 7 * h - 1'000, 7 * h, 600, true, true},
      {"boundary second missed", 7 * h - 1'000, 7 * h + 1'000, 600, true, true},
      {"two seconds skipped", 7 * h - 500, 7 * h + 2'400, 600, true, true},
      {"within one hour", 7 * h + 1'000, 7 * h + 2'000, 600, false, false},
      {"checkpoint boundary only", 7 * h + 599'000, 7 * h + 600'500, 600, false, true},
      {"no checkpoint interval", 7 * h - 1'000, 7 * h, 0, true, false},
      {"clock stepped back", 7 * h + 1'000, 7 * h - 1'000, 600, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TickPeriods due = tick_periods(row.previous, row.now, row.interval_s);
    EXPECT_EQ(due.hour_changed, row.hour_changed);
    EXPECT_EQ(due.checkpoint_due, row.checkpoint_due);
  }
}

}  // namespace
}  // namespace mp
