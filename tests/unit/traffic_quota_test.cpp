/*
 * Checks how a local wall-clock reading becomes quota period keys, and how roll_quota_periods
 * zeroes the byte counters of a TrafficQuotaUsage whose keys change. Each case sets the process
 * time zone with test::ScopedTimeZone and turns a UTC instant into a LocalDateTime with
 * local_date_time. It then compares the result with keys or counters worked out by hand. The roll
 * tests carry one usage and one QuotaPeriodsBehind through a sequence of steps, so each step sees
 * the keys and counts the step before it left. A monotonic time argument decides how long a period
 * that the wall clock reads as behind is kept.
 */
#include "modules/traffic/stores/traffic_quota.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "support/scoped_time_zone.hpp"

namespace mp {
namespace {

// POSIX TZ rule strings, applied per case by ScopedTimeZone. The two with a comma part have
// daylight-saving switches, which the spring and autumn rows exercise; UTC0 has no offset and no
// switch.
constexpr const char* kUtc = "UTC0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Milliseconds since the epoch of a UTC date and time.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  // sys_days counts whole days since the epoch in UTC, so the result does not depend on the zone a
  // test has set.
  const sys_days date{year{y} / month{mo} / day{d}};
  // The time of day is added to that midnight before the cast. For example, utc_ms(2026, 12, 31,
  // 23, 0) is 23:00 UTC on 31 December, which reads 00:00 on 1 January in the Berlin zone one hour
  // east.
  return duration_cast<milliseconds>(date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s})
      .count();
}

// Each row's keys are minute, hour, day, ISO week and month, worked from the zone's offset. For
// example, 22:59:59 UTC on 31 December is 23:59:59 in Berlin, which is still 2026-W53 and month
// 2026-12.
TEST(QuotaPeriodKeys, FollowTheLocalCalendarAndIsoWeeks) {
  struct Row {
    const char* name;
    const char* tz;
    std::int64_t at;
    // Compared as a whole, so a wrong key in any of the five fields fails the row.
    QuotaPeriodKeys keys;
  };
  // ISO weeks start on Monday, and week 1 is the one that holds the year's first Thursday. So
  // Friday 1 January 2027 stays in 2026-W53, Monday 29 December 2025 opens 2026-W01, and the month
  // key follows the calendar date either way.
  const Row rows[] = {
      {"Sunday afternoon",
       kUtc,
       utc_ms(2026, 12, 13, 17, 5, 30),
       {"2026-12-13T17:05", "2026-12-13T17", "2026-12-13", "2026-W50", "2026-12"}},
      {"last second of the year, local",
       kBerlin,
       utc_ms(2026, 12, 31, 22, 59, 59),
       {"2026-12-31T23:59", "2026-12-31T23", "2026-12-31", "2026-W53", "2026-12"}},
      {"Friday 1 January is in week 53 of the old year",
       kBerlin,
       utc_ms(2026, 12, 31, 23, 0),
       {"2027-01-01T00:00", "2027-01-01T00", "2027-01-01", "2026-W53", "2027-01"}},
      {"Monday 4 January starts week 1",
       kBerlin,
       utc_ms(2027, 1, 3, 23, 0),
       {"2027-01-04T00:00", "2027-01-04T00", "2027-01-04", "2027-W01", "2027-01"}},
      {"Monday 29 December is in week 1 of the next year",
       kBerlin,
       utc_ms(2025, 12, 28, 23, 0),
       {"2025-12-29T00:00", "2025-12-29T00", "2025-12-29", "2026-W01", "2025-12"}},
      {"Sunday 3 January 2021 closes week 53",
       kUtc,
       utc_ms(2021, 1, 3, 12, 0),
       {"2021-01-03T12:00", "2021-01-03T12", "2021-01-03", "2020-W53", "2021-01"}},
      {"west of UTC the old year lasts longer",
       kNewYork,
       utc_ms(2027, 1, 1, 4, 59),
       {"2026-12-31T23:59", "2026-12-31T23", "2026-12-31", "2026-W53", "2026-12"}},
      {"spring forward: last minute before the gap",
       kBerlin,
       utc_ms(2026, 3, 29, 0, 59),
       {"2026-03-29T01:59", "2026-03-29T01", "2026-03-29", "2026-W13", "2026-03"}},
      {"spring forward: 02:00 never happens",
       kBerlin,
       utc_ms(2026, 3, 29, 1, 0),
       {"2026-03-29T03:00", "2026-03-29T03", "2026-03-29", "2026-W13", "2026-03"}},
      {"fall back: first 02:59",
       kBerlin,
       utc_ms(2026, 10, 25, 0, 59),
       {"2026-10-25T02:59", "2026-10-25T02", "2026-10-25", "2026-W43", "2026-10"}},
      {"fall back: 02:00 again",
       kBerlin,
       utc_ms(2026, 10, 25, 1, 0),
       {"2026-10-25T02:00", "2026-10-25T02", "2026-10-25", "2026-W43", "2026-10"}},
  };
  // The daylight-saving rows show that keys follow the local reading, not elapsed time. On 29
  // March, 01:00 UTC reads 03:00 in Berlin, so no hour-02 key appears that day. On 25 October,
  // 00:59 and 01:00 UTC read 02:59 and 02:00, which gives the same hour key twice.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The zone is set inside the loop, so each row converts in its own zone and the guard ends
    // with the iteration.
    test::ScopedTimeZone zone(row.tz);
    // The conversion must run while zone is in scope, since the expected keys are those of the
    // row's zone.
    EXPECT_EQ(quota_period_keys(local_date_time(row.at)), row.keys);
  }
}

// Expected counters are what a roll leaves before the 10 bytes added after it. A counter that
// survives n steps therefore reads 10 times n, and total_bytes, which has no key, is zeroed only
// by the first roll of a scenario.
TEST(RollQuotaPeriods, ZeroesExactlyThePeriodsWhoseKeyChanged) {
  // minute, hourly, daily, weekly, monthly, total
  using Counters = std::array<std::uint64_t, 6>;
  // Puts the six counters in the order of the expected arrays, so a mismatch prints all of them at
  // once.
  const auto counters_of = [](const TrafficQuotaUsage& u) {
    return Counters{u.minute_bytes, u.hourly_bytes,  u.daily_bytes,
                    u.weekly_bytes, u.monthly_bytes, u.total_bytes};
  };
  struct Step {
    const char* name;
    std::int64_t at;
    // What roll_quota_periods is expected to return at this step.
    bool changed;
    Counters after_roll;
    std::int64_t keys_of = 0;  // the time whose keys the usage holds then, when not `at`
  };
  // Each step rolls, checks, then adds 10 bytes to every counter as the traffic cycle would.
  struct Scenario {
    const char* name;
    const char* tz;
    std::vector<Step> steps;
  };
  // Year end in Berlin: after the first roll and +10 each, 1 January 00:00 moves the minute, hour,
  // day and month keys but not 2026-W53, leaving {0,0,0,10,0,10}. After another +10, Monday 4
  // January moves the week but not 2027-01, so monthly is 10 and total is 20.
  const Scenario scenarios[] = {
      {"first roll, same minute, next minute",
       kUtc,
       {{"a new usage takes every key", utc_ms(2026, 12, 13, 17, 5, 1), true, {0, 0, 0, 0, 0, 0}},
        {"same minute keeps counting",
         utc_ms(2026, 12, 13, 17, 5, 59),
         false,
         {10, 10, 10, 10, 10, 10}},
        {"next minute restarts the minute only",
         utc_ms(2026, 12, 13, 17, 6, 0),
         true,
         {0, 20, 20, 20, 20, 20}}}},
      {"year end on a Friday, then Monday",
       kBerlin,
       {{"31 December 23:59", utc_ms(2026, 12, 31, 22, 59), true, {0, 0, 0, 0, 0, 0}},
        {"1 January 00:00: all but the week",
         utc_ms(2026, 12, 31, 23, 0),
         true,
         {0, 0, 0, 10, 0, 10}},
        {"Monday 00:00: the week too", utc_ms(2027, 1, 3, 23, 0), true, {0, 0, 0, 0, 10, 20}}}},
      {"month boundary on a Thursday",
       kBerlin,
       {{"30 September 23:59", utc_ms(2026, 9, 30, 21, 59), true, {0, 0, 0, 0, 0, 0}},
        {"1 October 00:00", utc_ms(2026, 9, 30, 22, 0), true, {0, 0, 0, 10, 0, 10}}}},
      {"the repeated hour of autumn keeps its hourly count",
       kBerlin,
       {{"02:59 summer time", utc_ms(2026, 10, 25, 0, 59), true, {0, 0, 0, 0, 0, 0}},
        {"02:00 winter time", utc_ms(2026, 10, 25, 1, 0), true, {0, 10, 10, 10, 10, 10}},
        {"03:00 winter time", utc_ms(2026, 10, 25, 2, 0), true, {0, 0, 20, 20, 20, 20}}}},
      {"a clock days behind the stored periods keeps them and their usage",
       kUtc,
       {{"17 December 10:00", utc_ms(2026, 12, 17, 10, 0), true, {0, 0, 0, 0, 0, 0}},
        {"a start two days behind",
         utc_ms(2026, 12, 15, 9, 0),
         false,
         {10, 10, 10, 10, 10, 10},
         utc_ms(2026, 12, 17, 10, 0)},
        {"a month behind",
         utc_ms(2026, 11, 17, 10, 0),
         false,
         {20, 20, 20, 20, 20, 20},
         utc_ms(2026, 12, 17, 10, 0)},
        {"the clock put right, the same minute",
         utc_ms(2026, 12, 17, 10, 0, 30),
         false,
         {30, 30, 30, 30, 30, 30}},
        {"the next minute", utc_ms(2026, 12, 17, 10, 1), true, {0, 40, 40, 40, 40, 40}}}},
      {"a clock stepped back within the hour starts a new minute only",
       kUtc,
       {{"10:30", utc_ms(2026, 12, 17, 10, 30), true, {0, 0, 0, 0, 0, 0}},
        {"10:10", utc_ms(2026, 12, 17, 10, 10), true, {0, 10, 10, 10, 10, 10}},
        {"an hour back",
         utc_ms(2026, 12, 17, 9, 10),
         false,
         {10, 20, 20, 20, 20, 20},
         utc_ms(2026, 12, 17, 10, 10)}}},
      {"the spring gap changes the hour once",
       kBerlin,
       {{"01:59 winter time", utc_ms(2026, 3, 29, 0, 59), true, {0, 0, 0, 0, 0, 0}},
        {"03:00 summer time", utc_ms(2026, 3, 29, 1, 0), true, {0, 0, 10, 10, 10, 10}}}},
  };
  // In autumn, 02:59 summer time and 02:00 winter time share the hour key 2026-10-25T02, so only
  // the minute resets and the hourly count stays 10. In spring, 01:59 and 03:00 differ in hour but
  // not in day, so daily stays at 10.
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    test::ScopedTimeZone zone(scenario.tz);
    // A default usage for each scenario; its first roll in every scenario here takes every key and
    // zeroes all six counters.
    TrafficQuotaUsage usage;
    // The monotonic clock stands still: a clock read behind a period never lasts its length.
    QuotaPeriodsBehind behind;
    // In the stepped-back scenario, 10:10 after 10:30 shares the hour key, so only the minute
    // resets. The later 09:10 reads behind the stored hour, rolls nothing, and the 10:10 keys
    // stay.
    for (const auto& step : scenario.steps) {
      SCOPED_TRACE(step.name);
      const auto now = local_date_time(step.at);
      // The monotonic argument is 0 at every step, so by that clock no time passes. Readings days
      // or a month behind then keep the stored keys and counts, and the usage rolls only once the
      // wall clock passes the stored minute.
      EXPECT_EQ(roll_quota_periods(usage, now, 0, behind), step.changed);
      EXPECT_EQ(counters_of(usage), step.after_roll);
      // Where keys_of is set, the usage must still hold the keys of that earlier time, which shows
      // the behind reading did not overwrite them. Otherwise it holds the keys of the step's own
      // time, even when nothing changed.
      const auto keys = quota_period_keys(local_date_time(step.keys_of ? step.keys_of : step.at));
      EXPECT_EQ(std::tie(usage.minute_key, usage.hour_key, usage.day_key, usage.week_key,
                         usage.month_key),
                std::tie(keys.minute, keys.hour, keys.day, keys.week, keys.month));
      // The bytes are added after the checks, so the next step's expected counts include this
      // step's traffic.
      for (auto* counter : {&usage.minute_bytes, &usage.hourly_bytes, &usage.daily_bytes,
                            &usage.weekly_bytes, &usage.monthly_bytes, &usage.total_bytes}) {
        *counter += 10;
      }
    }
  }
}

// A clock that was years ahead is put right: each period keeps its key and usage while the clock
// reads behind it, but no longer than the period lasts by the monotonic clock; then the period
// the clock reads starts from 0.
TEST(RollQuotaPeriods, AKeyTheClockReadsBehindRollsBackOnceItHasLastedItsPeriod) {
  // In UTC the put-right time, 10:00 on 17 December 2026, reads the same locally, which keeps the
  // keys plain.
  test::ScopedTimeZone zone(kUtc);
  using Counters = std::array<std::uint64_t, 5>;  // minute, hourly, daily, weekly, monthly
  // Period lengths in monotonic milliseconds. The week step uses 7 * kDay and the month step uses
  // 31 * kDay.
  constexpr std::int64_t kMinute = 60'000;
  constexpr std::int64_t kDay = 24 * 60 * kMinute;
  const std::int64_t right = utc_ms(2026, 12, 17, 10, 0);
  struct Step {
    const char* name;
    std::int64_t steady;  // when, by the monotonic clock, from the clock put right
    Counters after_roll;
  };
  // Each step moves the wall clock and the monotonic clock together from the put-right point. At
  // kMinute the minute rolls to the clock's own reading and keeps rolling forward after that. At
  // 60 * kMinute the hour follows, then the day, the week and the month.
  const Step steps[] = {
      {"put right: every period is the one from the future", 0, {10, 10, 10, 10, 10}},
      {"59 s later", 59'000, {20, 20, 20, 20, 20}},
      {"a minute later: the minute the clock reads", kMinute, {0, 30, 30, 30, 30}},
      {"an hour later: the hour too", 60 * kMinute, {0, 0, 40, 40, 40}},
      {"a day later: the day too", kDay, {0, 0, 0, 50, 50}},
      {"a week later: the week too", 7 * kDay, {0, 0, 0, 0, 60}},
      {"31 days later: the month too", 31 * kDay, {0, 0, 0, 0, 0}},
  };
  TrafficQuotaUsage usage;
  QuotaPeriodsBehind behind;
  // The first roll, at a wall time in 2030 and monotonic -1, gives the new usage every 2030 key.
  ASSERT_TRUE(roll_quota_periods(usage, local_date_time(utc_ms(2030, 6, 1, 12, 0)), -1, behind));
  const auto add = [&usage] {
    for (auto* counter : {&usage.minute_bytes, &usage.hourly_bytes, &usage.daily_bytes,
                          &usage.weekly_bytes, &usage.monthly_bytes}) {
      *counter += 10;
    }
  };
  // Counts 10 in every period of 2030 before the clock is put right, which is why the first step
  // shows 10 everywhere.
  add();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The wall clock moves with the monotonic one, always behind 2030.
    roll_quota_periods(usage, local_date_time(right + step.steady), step.steady, behind);
    // The return value of the roll is not checked; only the counters are. total_bytes is left out
    // of these counts.
    EXPECT_EQ((Counters{usage.minute_bytes, usage.hourly_bytes, usage.daily_bytes,
                        usage.weekly_bytes, usage.monthly_bytes}),
              step.after_roll);
    add();
  }
  // right + 31 days is 17 January 2027, so after its month rolls the usage holds the month the
  // clock reads, not the 2030 one.
  EXPECT_EQ(usage.month_key, "2027-01");
}

}  // namespace
}  // namespace mp
