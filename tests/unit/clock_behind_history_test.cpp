// A wall clock behind the history: a router without a clock chip starts with an old time until
// its clock is set over the network, and a clock can be stepped back by hand. No hour is closed
// over a later record and no byte leaves the totals, the hours or the quota usage; no record
// ends before it starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/traffic_init.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"
#include "support/traffic_world.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::kTenOClock;
using test::wan;
using test::history::kHour;
using test::history::kPhone;
using World = test::TrafficWorld;

// Eleven o'clock and a little: the hour the phone's last closed hour ended in.
constexpr std::uint64_t kEleven = kTenOClock + kHour;
constexpr std::uint64_t kStoredHourBytes = 9'307'030;

// The phone's closed hour from 10:00:00.500 to 11:00:00.500, as its ring file holds it.
HourlyRecord stored_hour() {
  HourlyRecord record = test::history::hour_ending(kEleven + 500, kStoredHourBytes);
  record.ts_start_ms = kTenOClock + 500;
  return record;
}

void write_stored_ring(const World& w) {
  const HourlyRecord record = stored_hour();
  test::write_file(
      w.longterm() / (mac_to_hex(kPhone) + ".ring"),
      encode_ring_file(kLongTermCapacity,
                       {{ring_slot_key(record.ts_end_ms, kLongTermCapacity), record}}));
}

struct Tick {
  std::uint64_t at;
  std::uint64_t counted;  // what the kernel has counted for the phone then
};

std::uint64_t hours_sum(const World& w) {
  auto& store = *w.context.long_term_store;
  std::uint64_t sum = 0;
  const auto rings = store.rings.copy();
  if (const auto ring = rings.find(kPhone); ring != rings.end()) {
    for (const auto& [key, record] : ring->second.slots) sum += record.wan_rx_bytes;
  }
  const auto hour = snapshot_current_hour(store);
  if (const auto it = hour.find(kPhone); it != hour.end()) sum += it->second.wan_rx;
  return sum;
}

// The totals a start rebuilds from the files, after an orderly stop.
std::uint64_t total_after_a_restart(const World& w) {
  EXPECT_TRUE(flush_traffic_storage(*w.context.long_term_store).has_value());
  const auto totals = test::history::wan_rx_totals_a_start_finds(w.dir.path(), w.clock);
  const auto it = totals.find(kPhone);
  return it == totals.end() ? 0 : it->second;
}

TEST(ClockBehindHistory, NoHourIsClosedOverALaterOneAndNoByteIsLost) {
  test::ScopedTimeZone utc("UTC0");
  constexpr std::uint64_t kCheckpointHour = 1'000'000;
  struct Row {
    const char* name;
    std::function<void(World&)> start;  // the files and the clock at the start
    std::uint64_t history;              // the phone's bytes from before this run
    std::vector<Tick> ticks;
    std::vector<HourlyRecord> kept;  // records that must stay as they are
    bool away = false;               // the phone is not in the device table
    std::function<void(World&)> after_start = nullptr;
  };
  const Row rows[] = {
      {"a checkpoint saved later than the clock reads at the start, and an hour mark crossed on "
       "that clock",
       [](World& w) {
         write_stored_ring(w);
         DeviceStatsAccumulator hour =
             test::history::hour_in_progress(kEleven + 500, kCheckpointHour);
         hour.ts_end_ms = kEleven + 10 * 60'000;
         test::write_file(
             w.longterm() / "accumulator.json",
             encode_accumulator_snapshot(
                 {.saved_at_ms = hour.ts_end_ms, .accumulators = {{mac_to_hex(kPhone), hour}}}));
         w.clock->set(static_cast<std::int64_t>(kEleven + 10 * 60'000 - 625'000));
       },
       kStoredHourBytes + kCheckpointHour,
       {{kEleven - 15'000, 0},
        {kEleven + 683, 100'000},
        {kEleven + 30'000, 200'000},
        {kEleven + 20 * 60'000, 300'000},
        {kEleven + kHour + 1'000, 400'000},
        {kEleven + kHour + 2'000, 450'000}},
       {stored_hour()}},
      {"no checkpoint: a device seen 12 s before its newest record's end",
       [](World& w) {
         write_stored_ring(w);
         w.clock->set(static_cast<std::int64_t>(kEleven + 500 - 12'000));
       },
       kStoredHourBytes,
       {{kEleven + 500 - 12'000, 0}, {kEleven + 700, 50'000}, {kEleven + kHour + 1'000, 60'000}},
       {stored_hour()}},
      {"a device away, its hour over on a clock behind the newest record of its ring, read late",
       [](World& w) {
         DeviceStatsAccumulator hour = test::history::hour_in_progress(kEleven - 10'000, 50'000);
         hour.ts_end_ms = kEleven - 1'000;
         test::write_file(
             w.longterm() / "accumulator.json",
             encode_accumulator_snapshot(
                 {.saved_at_ms = hour.ts_end_ms, .accumulators = {{mac_to_hex(kPhone), hour}}}));
         w.clock->set(static_cast<std::int64_t>(kEleven - 500));
       },
       kStoredHourBytes + 50'000,
       {{kEleven + 1'000, 0}, {kEleven + 30 * 60'000, 0}, {kEleven + kHour + 1'000, 0}},
       {stored_hour()},
       true,
       [](World& w) {
         // Its ring file, which the start could not read, read before its first write.
         auto& store = *w.context.long_term_store;
         std::lock_guard lock(store.rings.mutex);
         auto& ring = store.rings.value[kPhone];
         ring.capacity = kLongTermCapacity;
         insert_hourly_record(ring, stored_hour());
       }},
      {"a clock stepped back across an hour mark",
       [](World& w) { w.clock->set(static_cast<std::int64_t>(kTenOClock + 30'000)); },
       0,
       {{kTenOClock + 30'000, 0},
        {kTenOClock + 30 * 60'000, 300'000},
        {kEleven + 563, 300'000},  // closes the ten o'clock hour
        {kEleven + 563 - 3'625'000, 400'000},
        {kTenOClock + 569, 500'000},
        {kTenOClock + 10 * 60'000, 600'000}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    row.start(w);
    restore_traffic_history(*w.context.device_manager, *w.context.long_term_store);
    if (row.after_start) row.after_start(w);
    if (!row.away) w.add_device(kPhone);
    for (const Tick& tick : row.ticks) {
      w.kernel = row.away ? TrafficSnapshot{} : TrafficSnapshot{{kPhone, wan(tick.counted)}};
      w.tick_at(tick.at);
    }
    const std::uint64_t total = row.history + row.ticks.back().counted;
    if (!row.away) {
      EXPECT_EQ(w.device(kPhone).bytes.wan_rx, total);
    }
    EXPECT_EQ(hours_sum(w), total) << "the hours lost bytes the totals hold";

    const auto rings = w.context.long_term_store->rings.copy();
    std::vector<HourlyRecord> records;
    for (const auto& [key, record] : rings.at(kPhone).slots) {
      records.push_back(record);
      EXPECT_LT(record.ts_start_ms, record.ts_end_ms) << "a record ends before it starts";
    }
    for (const HourlyRecord& kept : row.kept) {
      EXPECT_NE(std::find(records.begin(), records.end(), kept), records.end())
          << "a later hour replaced the one ending " << kept.ts_end_ms;
    }
    EXPECT_EQ(total_after_a_restart(w), total) << "a restart lowered the totals";
  }
}

// A router without a clock chip starts two days behind the day its quota usage was counted in,
// then its clock is set: the usage of every period is kept, and counts on.
TEST(ClockBehindHistory, QuotaUsageKeepsItsPeriodsThroughAStartDaysBehind) {
  test::ScopedTimeZone utc("UTC0");
  constexpr std::uint64_t kUsed = 51'532'560;
  constexpr std::uint64_t kDay = 24 * kHour;
  World before;
  before.add_device(kPhone);
  before.context.quota_store->lock()->limits[kPhone].daily_bytes = 1'000'000'000;
  before.kernel = TrafficSnapshot{{kPhone, wan(0)}};
  before.tick_at(kTenOClock + 1'000);
  before.kernel = TrafficSnapshot{{kPhone, wan(kUsed)}};
  before.tick_at(kTenOClock + 2'000);
  {
    auto quotas = before.context.quota_store->lock();
    ASSERT_TRUE(save_quota_state(*quotas, *before.clock).has_value());
  }

  World after;
  fs::copy(before.dir.path(), after.dir.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  after.clock->set(static_cast<std::int64_t>(kTenOClock + 2'000 - 2 * kDay));
  ASSERT_TRUE(load_quota_state(after.context, *after.clock).has_value());
  after.add_device(kPhone);
  const auto usage = [&] { return after.context.quota_store->lock()->usage.at(kPhone); };
  after.kernel = TrafficSnapshot{{kPhone, wan(0)}};
  after.tick_at(kTenOClock + 3'000 - 2 * kDay);
  after.kernel = TrafficSnapshot{{kPhone, wan(1'000)}};
  after.tick_at(kTenOClock + 4'000 - 2 * kDay);
  EXPECT_EQ(usage().day_key, "2025-12-14");
  EXPECT_EQ(usage().daily_bytes, kUsed + 1'000) << "the clock behind reset the day's usage";

  after.kernel = TrafficSnapshot{{kPhone, wan(3'000)}};
  after.tick_at(kTenOClock + 60'000);  // the clock put right
  const TrafficQuotaUsage right = usage();
  EXPECT_EQ(right.day_key, "2025-12-14");
  for (const std::uint64_t used :
       {right.daily_bytes, right.weekly_bytes, right.monthly_bytes, right.total_bytes}) {
    EXPECT_EQ(used, kUsed + 3'000);
  }
}

}  // namespace
}  // namespace mp
