#include "modules/traffic/cycle/traffic_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "device/neighbor_event.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/api/device_removal.hpp"
#include "modules/traffic/cycle/traffic_arithmetic.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/eventually.hpp"
#include "support/fake_counter_table.hpp"
#include "support/history_fixture.hpp"
#include "support/lock_waiters.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/stored_hour.hpp"
#include "support/temp_dir.hpp"
#include "support/traffic_world.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

using test::kTenOClock;
using test::wan;
using test::history::kHour;
using test::history::kPhone;
using test::history::kTv;
using World = test::TrafficWorld;
constexpr MacAddress kStranger{0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

struct Tick {
  std::uint64_t at_ms;
  Result<TrafficSnapshot> kernel;
};

struct Row {
  const char* name;
  std::function<void(World&)> setup;
  std::vector<Tick> ticks;
  std::function<void(World&)> check;
};

TEST(TrafficCycle, OneSecondOfAccounting) {
  test::ScopedTimeZone utc("UTC0");
  const std::uint64_t t0 = kTenOClock + 10'000;
  const Row rows[] = {
      {"first cycle after the baseline counts only new traffic, at rate 0",
       [](World& w) {
         w.add_device(kPhone);
         w.context.last_snapshot->value[kPhone] = wan(1'000);
       },
       {{t0, TrafficSnapshot{{kPhone, wan(1'500)}}}},
       [&](World& w) {
         const Device d = w.device(kPhone);
         EXPECT_EQ(d.bytes.wan_rx, 500u);
         EXPECT_EQ(d.rates.wan_rx, 0u);
         EXPECT_EQ(d.last_sample_ms, t0);
         EXPECT_EQ(d.prev_bytes.wan_rx, 500u);
         EXPECT_EQ(w.context.last_snapshot->copy().at(kPhone).wan_rx_bytes, 1'500u);
       }},
      {"the second cycle's rate covers the time since the first",
       [](World& w) { w.add_device(kPhone); },
       {{t0, TrafficSnapshot{{kPhone, wan(1'000, 10)}}},
        {t0 + 2'000, TrafficSnapshot{{kPhone, wan(5'000, 10)}}}},
       [](World& w) {
         const Device d = w.device(kPhone);
         EXPECT_EQ(d.bytes.wan_rx, 5'000u);
         EXPECT_EQ(d.rates.wan_rx, 2'000u);
         EXPECT_EQ(d.rates.wan_tx, 0u);
       }},
      {"a counter going down counts nothing and becomes the baseline",
       [](World& w) {
         w.add_device(kPhone);
         w.context.last_snapshot->value[kPhone] = wan(1'000);
       },
       {{t0, TrafficSnapshot{{kPhone, wan(400)}}},
        {t0 + 1'000, TrafficSnapshot{{kPhone, wan(600)}}}},
       [](World& w) {
         EXPECT_EQ(w.device(kPhone).bytes.wan_rx, 200u);
         EXPECT_EQ(w.context.last_snapshot->copy().at(kPhone).wan_rx_bytes, 600u);
       }},
      {"totals saturate at the u64 maximum and the rate does not wrap",
       [](World& w) {
         w.add_device(kPhone);
         std::lock_guard lock(w.context.device_manager->devices.mutex);
         Device& d = w.context.device_manager->devices.value[kPhone];
         d.bytes.wan_rx = 10;
         d.last_sample_ms = kTenOClock;
       },
       {{kTenOClock + 1, TrafficSnapshot{{kPhone, wan(kU64Max - 1)}}}},
       [](World& w) {
         const Device d = w.device(kPhone);
         EXPECT_EQ(d.bytes.wan_rx, kU64Max);
         EXPECT_EQ(d.rates.wan_rx, kU64Max) << "(max - 10) * 1000 bytes in 1 ms, saturated";
       }},
      {"two readings in one millisecond keep the rates",
       [](World& w) { w.add_device(kPhone); },
       {{t0, TrafficSnapshot{{kPhone, wan(0)}}},
        {t0 + 1'000, TrafficSnapshot{{kPhone, wan(3'000)}}},
        {t0 + 1'000, TrafficSnapshot{{kPhone, wan(9'000)}}}},
       [](World& w) {
         const Device d = w.device(kPhone);
         EXPECT_EQ(d.bytes.wan_rx, 9'000u);
         EXPECT_EQ(d.rates.wan_rx, 3'000u);
       }},
      {"an offline device keeps its totals, drops to rate 0 and still gets a sample",
       [](World& w) {
         w.add_device(kPhone);
         w.add_device(kTv);
       },
       {{t0, TrafficSnapshot{{kPhone, wan(0)}, {kTv, wan(0)}}},
        {t0 + 1'000, TrafficSnapshot{{kTv, wan(7'000)}}},
        {t0 + 2'000, TrafficSnapshot{{kPhone, wan(0)}}}},
       [&](World& w) {
         const Device tv = w.device(kTv);
         EXPECT_EQ(tv.bytes.wan_rx, 7'000u);
         EXPECT_EQ(tv.rates.wan_rx, 0u);
         EXPECT_EQ(tv.prev_bytes.wan_rx, 7'000u);
         EXPECT_EQ(tv.last_sample_ms, t0 + 2'000);
         const auto samples = device_realtime_samples(*w.context.realtime_store, kTv, 0, kU64Max);
         ASSERT_EQ(samples.size(), 3u);
         EXPECT_EQ(samples.back().ts_ms, t0 + 2'000);
         EXPECT_EQ(samples.back().wan_rx_rate, 0u);
         EXPECT_EQ(samples.back().wan_rx_bytes, 7'000u);
       }},
      {"a MAC the neighbour table yields is learnt and counted in the same cycle",
       [](World& w) {
         w.neighbors = {NeighborDevice{kTv, Ipv4Address{10, 0, 0, 9}, {}}};
       },
       {{t0, TrafficSnapshot{{kTv, wan(70)}}}},
       [](World& w) { EXPECT_EQ(w.device(kTv).bytes.wan_rx, 70u); }},
      {"a MAC the device table never learns is not accounted",
       [](World& w) { w.add_device(kPhone); },
       {{t0, TrafficSnapshot{{kStranger, wan(5'000)}}}},
       [](World& w) {
         EXPECT_FALSE(get_device(*w.context.device_manager, kStranger));
         EXPECT_FALSE(w.context.last_snapshot->copy().contains(kStranger));
       }},
      {"a failed reading leaves devices alone but still samples them",
       [](World& w) { w.add_device(kPhone); },
       {{t0, TrafficSnapshot{{kPhone, wan(100)}}},
        {t0 + 1'000, std::unexpected(Error("map gone"))}},
       [&](World& w) {
         EXPECT_EQ(w.device(kPhone).last_sample_ms, t0);
         EXPECT_EQ(device_realtime_samples(*w.context.realtime_store, kPhone, 0, kU64Max).size(),
                   2u);
       }},
      {"a scheduled limit in force is copied onto the device",
       [](World& w) {
         w.add_device(kPhone);
         ScheduledLimit rule;
         rule.mac = kPhone;
         rule.end_hour = 23;
         rule.end_min = 59;
         rule.days = 0x7f;
         rule.wan_rx_rate_limit = 111;
         rule.wan_tx_rate_limit = 222;
         w.context.scheduled_limits->replace({rule});
       },
       {{t0, TrafficSnapshot{}}},
       [](World& w) {
         EXPECT_EQ(w.device(kPhone).wan_rx_rate_limit, 111u);
         EXPECT_EQ(w.device(kPhone).wan_tx_rate_limit, 222u);
       }},
      {"a limit no longer in force goes back to 0: the rule deleted, or out of its hours",
       [](World& w) {
         w.add_device(kPhone);
         w.add_device(kTv);
         ScheduledLimit all_day;
         all_day.mac = kPhone;
         all_day.end_hour = 23;
         all_day.end_min = 59;
         all_day.days = 0x7f;
         all_day.wan_rx_rate_limit = 111;
         all_day.wan_tx_rate_limit = 222;
         ScheduledLimit one_minute;  // 10:00 to 10:00, the first minute of the rows' hour
         one_minute.mac = kTv;
         one_minute.start_hour = one_minute.end_hour = 10;
         one_minute.days = 0x7f;
         one_minute.wan_rx_rate_limit = 5;
         w.context.scheduled_limits->replace({all_day, one_minute});
       },
       // The phone is counted, the TV is offline: both walks of the table apply the rules.
       {{t0, TrafficSnapshot{{kPhone, wan(10)}}}},
       [&](World& w) {
         ASSERT_EQ(w.device(kPhone).wan_rx_rate_limit, 111u);
         ASSERT_EQ(w.device(kTv).wan_rx_rate_limit, 5u);
         ASSERT_EQ(w.device(kTv).wan_tx_rate_limit, 0u);
         auto rules = w.context.scheduled_limits->copy();
         rules.erase(rules.begin());
         w.context.scheduled_limits->replace(rules);
         w.kernel = TrafficSnapshot{{kPhone, wan(20)}};
         w.tick_at(t0 + 60'000);
         EXPECT_EQ(w.device(kPhone).wan_rx_rate_limit, 0u) << "its rule was deleted";
         EXPECT_EQ(w.device(kPhone).wan_tx_rate_limit, 0u);
         EXPECT_EQ(w.device(kTv).wan_rx_rate_limit, 0u) << "10:01 is past its rule's hours";
       }},
      {"a quota exhausted in this cycle is saved at once, then only after the interval",
       [](World& w) {
         w.add_device(kPhone);
         auto quotas = w.context.quota_store->lock();
         quotas->limits[kPhone].daily_bytes = 1'000;
         quotas->last_persist_ms = kTenOClock + 10'000;
       },
       {{t0, TrafficSnapshot{{kPhone, wan(600, 600)}}}},
       [&](World& w) {
         ASSERT_TRUE(fs::exists(w.quota_file()));
         fs::remove(w.quota_file());
         w.kernel = TrafficSnapshot{{kPhone, wan(700, 700)}};
         w.tick_at(t0 + 1'000);
         EXPECT_FALSE(fs::exists(w.quota_file())) << "no save before the flush interval";
         w.tick_at(t0 + 61'000);
         EXPECT_TRUE(fs::exists(w.quota_file())) << "dirty and the interval has passed";
         EXPECT_EQ(w.context.quota_store->lock()->usage.at(kPhone).total_bytes, 1'400u);
       }},
      {"the hour closes on the first tick past it when the boundary second is missed",
       [](World& w) { w.add_device(kPhone); },
       {{kTenOClock + kHour - 2'000, TrafficSnapshot{{kPhone, wan(100)}}},
        {kTenOClock + kHour - 1'000, TrafficSnapshot{{kPhone, wan(300)}}},
        {kTenOClock + kHour + 1'000, TrafficSnapshot{{kPhone, wan(700)}}},
        {kTenOClock + kHour + 2'000, TrafficSnapshot{{kPhone, wan(750)}}}},
       [](World& w) {
         const std::uint64_t key = (kTenOClock + kHour + 1'000) / kHour % kLongTermCapacity;
         const auto rings = w.context.long_term_store->rings.copy();
         ASSERT_EQ(rings.at(kPhone).slots.size(), 1u);
         const HourlyRecord& hour = rings.at(kPhone).slots.at(key);
         EXPECT_EQ(hour.ts_start_ms, kTenOClock + kHour - 2'000);
         EXPECT_EQ(hour.ts_end_ms, kTenOClock + kHour + 1'000);
         EXPECT_EQ(hour.wan_rx_bytes, 700u) << "the first tick's bytes too";
         EXPECT_TRUE(fs::exists(w.longterm() / "020000000001.ring"));
         const auto open = w.context.long_term_store->accumulators.copy();
         ASSERT_EQ(open.size(), 1u);
         EXPECT_EQ(open.at(kPhone).ts_start_ms, kTenOClock + kHour + 1'000)
             << "the new hour starts where the closed one ended";
         EXPECT_EQ(open.at(kPhone).bytes_start.wan_rx, 700u);
         EXPECT_EQ(hour_bytes(open.at(kPhone)).wan_rx, 50u) << "the second after the close";
       }},
      {"the checkpoint runs on the first tick of a new period",
       [](World& w) { w.add_device(kPhone); },
       {{kTenOClock + 58'500, TrafficSnapshot{{kPhone, wan(1)}}},
        {kTenOClock + 61'200, TrafficSnapshot{{kPhone, wan(2)}}}},
       [](World& w) { EXPECT_TRUE(fs::exists(w.longterm() / "accumulator.json")); }},
      {"no checkpoint within one period",
       [](World& w) { w.add_device(kPhone); },
       {{kTenOClock + 61'000, TrafficSnapshot{{kPhone, wan(1)}}},
        {kTenOClock + 62'000, TrafficSnapshot{{kPhone, wan(2)}}}},
       [](World& w) { EXPECT_FALSE(fs::exists(w.longterm() / "accumulator.json")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    row.setup(world);
    for (const Tick& tick : row.ticks) {
      world.kernel = tick.kernel;
      world.tick_at(tick.at_ms);
    }
    row.check(world);
  }
}

// Every byte lands in exactly one hour: the closed hours plus the hour in progress add up to
// the device's totals, across two hour closes, with and without the boundary seconds.
TEST(TrafficCycle, HoursAddUpToTheTotals) {
  test::ScopedTimeZone utc("UTC0");
  struct Row {
    const char* name;
    std::vector<std::uint64_t> offsets_ms;  // tick times after ten o'clock
    std::uint64_t first_reading = 0;        // what the kernel counted before the first tick
  };
  const Row rows[] = {
      {"ticks on every boundary second",
       {kHour - 2'000, kHour - 1'000, kHour, kHour + 1'000, 2 * kHour - 1'000, 2 * kHour,
        2 * kHour + 1'000}},
      {"boundary seconds missed",
       {kHour - 1'000, kHour + 2'000, kHour + 3'000, 2 * kHour + 500, 2 * kHour + 1'500}},
      {"a close on the last tick", {kHour - 1'000, kHour, 2 * kHour - 1'000, 2 * kHour}},
      {"bytes counted before the first tick", {kHour - 1'000, kHour, 2 * kHour}, 4'321},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.add_device(kPhone);
    std::uint64_t sent = row.first_reading;
    for (std::size_t i = 0; i < row.offsets_ms.size(); ++i) {
      if (i > 0) sent += 1'000 + 37 * i;  // a different amount every second
      w.kernel = TrafficSnapshot{{kPhone, wan(sent)}};
      w.tick_at(kTenOClock + row.offsets_ms[i]);
    }
    const auto rings = w.context.long_term_store->rings.copy();
    ASSERT_EQ(rings.at(kPhone).slots.size(), 2u) << "two hours closed";
    std::uint64_t in_hours = 0;
    for (const auto& [key, record] : rings.at(kPhone).slots) in_hours += record.wan_rx_bytes;
    in_hours += snapshot_current_hour(*w.context.long_term_store).at(kPhone).wan_rx;
    EXPECT_EQ(in_hours, w.device(kPhone).bytes.wan_rx);
    EXPECT_EQ(w.device(kPhone).bytes.wan_rx, sent);
  }
}

TEST(TrafficCycle, WithoutAKernelDataPlaneNothingIsTouched) {
  World world;
  world.add_device(kPhone);
  world.io.read_snapshot = nullptr;
  test::LogCapture logs;
  EXPECT_FALSE(world.tick_at(kTenOClock));
  EXPECT_EQ(world.device(kPhone).last_sample_ms, 0u);
  EXPECT_TRUE(device_realtime_samples(*world.context.realtime_store, kPhone, 0, kU64Max).empty());
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[ERROR marrowtide_pellmoray::monitor::traffic] eBPF "
                                     "programs not initialized, skipping this monitoring cycle"});
}

// The cycle's clock, which lets the device task act at one chosen reading: the cycle reads it
// between its steps, so a hook there runs where the device task might run beside the cycle.
class ClockWithHook final : public Clock {
 public:
  ClockWithHook(const Clock& time, int hook_at_read, std::function<void()> hook)
      : time_(time), hook_at_read_(hook_at_read), hook_(std::move(hook)) {}
  std::int64_t now_ms() const override {
    if (++reads_ == hook_at_read_) hook_();
    return time_.now_ms();
  }
  bool hooked() const { return reads_ >= hook_at_read_; }

 private:
  const Clock& time_;
  int hook_at_read_;
  std::function<void()> hook_;
  mutable int reads_ = 0;
};

// A device absent at start-up comes back to the table (the neighbour scan runs on its own task)
// at any point of a cycle: its stored totals are added once and its restored hour keeps its
// bytes. (A cycle that handed out the waiting totals before it listed the devices, in two holds
// of the table, would meet a device returned in between with its totals still at zero: its hour
// would start again from nothing, and take the whole stored history as its bytes one cycle
// later.)
TEST(TrafficCycle, ADeviceReturningDuringACycleResumesItsHistoryOnce) {
  test::ScopedTimeZone utc("UTC0");
  constexpr std::uint64_t kStoredHour = 500;
  constexpr std::uint64_t kStoredTotal = 10'000 + kStoredHour;
  for (int read = 1;; ++read) {
    SCOPED_TRACE(::testing::Message() << "back at clock reading " << read << " of the cycle");
    World w;
    auto& store = *w.context.long_term_store;
    {
      DeviceStatsAccumulator restored = test::history::hour_in_progress(kTenOClock, kStoredHour);
      restored.needs_recalibration = true;
      std::lock_guard lock(store.accumulators.mutex);
      store.accumulators.value[kPhone] = restored;
    }
    store.absent_baselines.value[kPhone] =
        DeviceBaseline{.last_sample_ms = kTenOClock, .bytes = {.wan_rx = kStoredTotal}};
    ClockWithHook clock(*w.clock, read, [&w] { w.add_device(kPhone); });
    w.io.clock = &clock;
    w.tick_at(kTenOClock + 60'000);
    if (!clock.hooked()) {
      EXPECT_GT(read, 2) << "the cycle reads its clock before and after it lists the devices";
      break;
    }
    w.tick_at(kTenOClock + 61'000);
    w.kernel = TrafficSnapshot{{kPhone, wan(200)}};
    w.tick_at(kTenOClock + 62'000);
    w.tick_at(kTenOClock + 63'000);
    EXPECT_EQ(w.device(kPhone).bytes.wan_rx, kStoredTotal + 200);
    EXPECT_EQ(snapshot_current_hour(store).at(kPhone).wan_rx, kStoredHour + 200);
    EXPECT_TRUE(store.absent_baselines.copy().empty());
  }
}

// --- a device away across a restart --------------------------------------------------------

// The phone, in its first hour (no ring file yet), sleeps through a restart at 10:30: start-up
// finds the 787,777 bytes of its hour in accumulator.json and no device for them.
constexpr std::uint64_t kAwayHourStart = kTenOClock + 5 * 60'000;
constexpr std::uint64_t kAwayHourBytes = 787'777;

// A start that finds the phone's hour in accumulator.json, with the device table as it is.
void restart_with_the_phones_hour(World& w) {
  w.clock->set(static_cast<std::int64_t>(test::history::kNow));
  DeviceStatsAccumulator hour = test::history::hour_in_progress(kAwayHourStart, kAwayHourBytes);
  test::write_file(w.longterm() / "accumulator.json",
                   encode_accumulator_snapshot({.saved_at_ms = hour.ts_end_ms,
                                                .accumulators = {{mac_to_hex(kPhone), hour}}}));
  restore_traffic_history(*w.context.device_manager, *w.context.long_term_store);
}

void restart_with_the_phone_away(World& w) {
  restart_with_the_phones_hour(w);
  ASSERT_FALSE(get_device(*w.context.device_manager, kPhone));
}

// The record the phone's hour closes into: the hour as it was counted, ending at 11:00.
HourlyRecord away_hour_record() {
  DeviceStatsAccumulator hour = test::history::hour_in_progress(kAwayHourStart, kAwayHourBytes);
  hour.ts_end_ms = kTenOClock + kHour;
  return close_accumulator_hour(hour);
}

std::map<std::uint64_t, HourlyRecord> ring_slots(World& w, const MacAddress& mac) {
  const auto rings = w.context.long_term_store->rings.copy();
  const auto it = rings.find(mac);
  return it == rings.end() ? std::map<std::uint64_t, HourlyRecord>{} : it->second.slots;
}

// Once its hour is over, an absent device's hour is closed like any device's, at the hour's end,
// into its ring and its ring file, exactly once however many hours pass before it returns; the
// checkpoint loses it, and its stored totals keep waiting for its return.
TEST(TrafficCycle, AnAbsentDevicesHourClosesAtTheEndOfItsHour) {
  test::ScopedTimeZone utc("UTC0");
  struct Row {
    const char* name;
    bool another_device_listed;
    std::vector<std::uint64_t> ticks;  // after ten o'clock
  };
  const Row rows[] = {
      {"one boundary, another device listed", true, {30 * 60'000, 40 * 60'000, kHour + 1'000}},
      {"one boundary, no device listed at all", false, {30 * 60'000, kHour + 1'000}},
      {"several boundaries, on their seconds",
       true,
       {30 * 60'000, kHour - 1'000, kHour, kHour + 1'000, 2 * kHour, 3 * kHour, 3 * kHour + 1'000}},
      {"several boundaries, their seconds missed",
       true,
       {30 * 60'000, kHour + 20 * 60'000, 2 * kHour + 20 * 60'000, 4 * kHour + 1}},
  };
  const std::uint64_t key = (kTenOClock + kHour) / kHour % kLongTermCapacity;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    restart_with_the_phone_away(w);
    if (row.another_device_listed) w.add_device(kTv);
    std::uint64_t tv_bytes = 0;
    for (const std::uint64_t at : row.ticks) {
      w.kernel = TrafficSnapshot{{kTv, wan(tv_bytes += 1'000)}};
      w.tick_at(kTenOClock + at);
      if (at < kHour) {
        EXPECT_TRUE(ring_slots(w, kPhone).empty()) << "its hour is not over at " << at;
      }
    }
    const std::map<std::uint64_t, HourlyRecord> expected{{key, away_hour_record()}};
    EXPECT_EQ(ring_slots(w, kPhone), expected);
    ASSERT_TRUE(fs::exists(w.longterm() / "020000000001.ring"));
    EXPECT_EQ(test::read_file(w.longterm() / "020000000001.ring"),
              encode_ring_file(kLongTermCapacity, expected))
        << "the ring file holds the hour once";
    EXPECT_FALSE(w.context.long_term_store->accumulators.copy().contains(kPhone));
    EXPECT_FALSE(test::stored_hour(w.dir.path(), kPhone)) << "the checkpoint lost the closed hour";
    const auto waiting = w.context.long_term_store->absent_baselines.copy();
    ASSERT_TRUE(waiting.contains(kPhone));
    EXPECT_EQ(waiting.at(kPhone).bytes.wan_rx, kAwayHourBytes) << "its totals wait for it";
    EXPECT_FALSE(get_device(*w.context.device_manager, kPhone));
  }
}

// The phone comes back hours after its hour was closed: its totals go on from its history, and
// its next hour starts empty when it returns, so the hours add up to its totals.
TEST(TrafficCycle, AnAbsentDeviceBackAfterItsHourClosedStartsAnEmptyHour) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  restart_with_the_phone_away(w);
  w.tick_at(kTenOClock + 30 * 60'000);
  w.tick_at(kTenOClock + kHour + 1'000);
  w.tick_at(kTenOClock + 2 * kHour + 1'000);
  const std::uint64_t key_of_ten = (kTenOClock + kHour) / kHour % kLongTermCapacity;
  ASSERT_EQ(ring_slots(w, kPhone),
            (std::map<std::uint64_t, HourlyRecord>{{key_of_ten, away_hour_record()}}));

  const std::uint64_t back = kTenOClock + 2 * kHour + 20 * 60'000;  // 12:20
  w.neighbors = {NeighborDevice{kPhone, Ipv4Address{10, 0, 0, 5}, {}}};
  w.kernel = TrafficSnapshot{{kPhone, wan(0)}};
  w.tick_at(back);
  ASSERT_TRUE(get_device(*w.context.device_manager, kPhone));
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, kAwayHourBytes) << "its totals go on from its history";
  auto& store = *w.context.long_term_store;
  EXPECT_EQ(store.accumulators.copy().at(kPhone).ts_start_ms, back);
  EXPECT_EQ(snapshot_current_hour(store).at(kPhone).wan_rx, 0u) << "its next hour starts empty";

  w.kernel = TrafficSnapshot{{kPhone, wan(500)}};
  w.tick_at(back + 1'000);
  w.kernel = TrafficSnapshot{{kPhone, wan(800)}};
  w.tick_at(kTenOClock + 3 * kHour + 1'000);  // 13:00:01 closes the hour it came back in
  const auto slots = ring_slots(w, kPhone);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots.at(key_of_ten), away_hour_record());
  const HourlyRecord& after =
      slots.at((kTenOClock + 3 * kHour + 1'000) / kHour % kLongTermCapacity);
  EXPECT_EQ(after.ts_start_ms, back);
  EXPECT_EQ(after.wan_rx_bytes, 800u);
  EXPECT_EQ(test::read_file(w.longterm() / "020000000001.ring"),
            encode_ring_file(kLongTermCapacity, slots));
  std::uint64_t in_hours = snapshot_current_hour(store).at(kPhone).wan_rx;
  for (const auto& [slot, record] : slots) in_hours += record.wan_rx_bytes;
  EXPECT_EQ(in_hours, w.device(kPhone).bytes.wan_rx);
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, kAwayHourBytes + 800);
  EXPECT_TRUE(store.absent_baselines.copy().empty());
}

// The cycle that first lists a device after a restart counts everything its classifiers
// counted since they were attached (the whole start-up). Those bytes reach its totals, so they
// go into its hour too, whether the cycle restores that hour or starts a new one: the hours
// add up to the totals, and the next restart, which rebuilds the totals from the hours, does
// not lower them.
TEST(TrafficCycle, TheCycleThatResumesADevicesHistoryPutsItsBytesInTheHour) {
  test::ScopedTimeZone utc("UTC0");
  constexpr std::uint64_t kCounted = 3'333;
  struct Row {
    const char* name;
    bool present_at_start;
    std::vector<std::uint64_t> away_ticks;  // after ten o'clock
    std::uint64_t back_at;
    std::uint64_t want_hour;
  };
  const Row rows[] = {
      {"its hour restored, the device in the table at the start",
       true,
       {},
       31 * 60'000,
       kAwayHourBytes + kCounted},
      {"its hour restored, the device back from its absence",
       false,
       {31 * 60'000},
       40 * 60'000,
       kAwayHourBytes + kCounted},
      {"back after its restored hour closed: a new hour",
       false,
       {31 * 60'000, kHour + 1'000},
       kHour + 20 * 60'000,
       kCounted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (row.present_at_start) w.add_device(kPhone);
    restart_with_the_phones_hour(w);
    for (const std::uint64_t at : row.away_ticks) w.tick_at(kTenOClock + at);
    w.neighbors = {NeighborDevice{kPhone, Ipv4Address{10, 0, 0, 5}, {}}};
    w.kernel = TrafficSnapshot{{kPhone, wan(kCounted)}};
    w.tick_at(kTenOClock + row.back_at);
    ASSERT_TRUE(get_device(*w.context.device_manager, kPhone));
    EXPECT_EQ(w.device(kPhone).bytes.wan_rx, kAwayHourBytes + kCounted);
    auto& store = *w.context.long_term_store;
    EXPECT_EQ(snapshot_current_hour(store).at(kPhone).wan_rx, row.want_hour);
    std::uint64_t in_hours = snapshot_current_hour(store).at(kPhone).wan_rx;
    for (const auto& [slot, record] : ring_slots(w, kPhone)) in_hours += record.wan_rx_bytes;
    EXPECT_EQ(in_hours, w.device(kPhone).bytes.wan_rx) << "the hours add up to the totals";
  }
}

// The phone's hour, the last hour in progress, is closed by a cycle, and a persist request that
// was waiting on the storage lane runs before that cycle's writes: it finds no hour in progress
// to save, and the checkpoint, which holds the phone's hour, goes. The closed hour must be in
// its ring file by then, or a crash before the cycle's writes would lose it.
TEST(TrafficCycle, TheLastHourInProgressClosedIsInItsRingFileBeforeTheCheckpointGoes) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  restart_with_the_phone_away(w);
  w.tick_at(kTenOClock + 30 * 60'000);
  ASSERT_TRUE(test::stored_hour(w.dir.path(), kPhone)) << "the checkpoint holds its hour";

  w.clock->set(static_cast<std::int64_t>(kTenOClock + kHour + 1'000));
  const auto closing = run_traffic_cycle(w.context, w.io, w.state);
  ASSERT_TRUE(closing.storage.hours_closed);
  auto& store = *w.context.long_term_store;
  ASSERT_TRUE(save_accumulators(store).has_value());  // the persist request's checkpoint
  EXPECT_FALSE(fs::exists(w.longterm() / "accumulator.json"));
  const std::uint64_t key = (kTenOClock + kHour) / kHour % kLongTermCapacity;
  EXPECT_TRUE(fs::exists(w.longterm() / "020000000001.ring")) << "the hour is on disk nowhere";
  if (fs::exists(w.longterm() / "020000000001.ring")) {
    EXPECT_EQ(test::read_file(w.longterm() / "020000000001.ring"),
              encode_ring_file(kLongTermCapacity, {{key, away_hour_record()}}));
  }

  write_accumulators(store, closing.storage, w.accumulator_saves);
  EXPECT_EQ(test::read_file(w.longterm() / "020000000001.ring"),
            encode_ring_file(kLongTermCapacity, {{key, away_hour_record()}}))
      << "written once";
}

// The phone's ring file could not be opened at start-up (no descriptor left): its history came
// back neither into its ring nor into its totals. The hour close that first writes to the file
// reads it again; the next cycle adds that history to the phone's totals, while its hour in
// progress keeps exactly the bytes it counted.
TEST(TrafficCycle, ARingFileReadAgainAfterStartUpBringsItsHistoryToTheTotals) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  constexpr std::uint64_t kStored = 10'000 + 20'000;
  test::write_file(
      w.longterm() / "020000000001.ring",
      encode_ring_file(kLongTermCapacity, {{(kTenOClock - kHour) / kHour % kLongTermCapacity,
                                            test::history::hour_ending(kTenOClock - kHour, 10'000)},
                                           {kTenOClock / kHour % kLongTermCapacity,
                                            test::history::hour_ending(kTenOClock, 20'000)}}));
  w.add_device(kPhone);
  w.clock->set(static_cast<std::int64_t>(test::history::kNow));
  {
    test::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    exhaustion.spare_one();
    restore_traffic_history(*w.context.device_manager, *w.context.long_term_store);
  }
  ASSERT_EQ(w.device(kPhone).bytes.wan_rx, 0u) << "start-up could not read its history";

  test::LogCapture logs;
  const std::uint64_t sent[] = {0, 1'000, 1'500, 1'600, 1'700};
  const std::uint64_t at[] = {30 * 60'000, 31 * 60'000, kHour + 1'000, kHour + 2'000,
                              kHour + 3'000};
  for (std::size_t i = 0; i < std::size(at); ++i) {
    w.kernel = TrafficSnapshot{{kPhone, wan(sent[i])}};
    w.tick_at(kTenOClock + at[i]);
  }
  auto& store = *w.context.long_term_store;
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, kStored + 1'700);
  EXPECT_EQ(snapshot_current_hour(store).at(kPhone).wan_rx, 200u)
      << "the hour keeps its own bytes, none of the history";
  const auto slots = ring_slots(w, kPhone);
  EXPECT_EQ(slots.size(), 3u);
  std::uint64_t in_hours = snapshot_current_hour(store).at(kPhone).wan_rx;
  for (const auto& [slot, record] : slots) in_hours += record.wan_rx_bytes;
  EXPECT_EQ(in_hours, w.device(kPhone).bytes.wan_rx) << "the hours add up to the totals";
  EXPECT_TRUE(store.absent_baselines.copy().empty());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(" is back: "), std::string::npos) << "it was never away: " << line;
  }
}

TEST(TrafficCycle, TheExportListFollowsTheDeviceTable) {
  World world;
  world.add_device(kPhone);
  {
    std::lock_guard lock(world.context.hostname_bindings->mutex);
    world.context.hostname_bindings->names[kPhone] = "phone";
  }
  world.kernel = TrafficSnapshot{{kPhone, wan(10, 20)}};
  const auto batch = world.tick_at(kTenOClock);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->ts_ms, kTenOClock);
  ASSERT_EQ(batch->devices.size(), 1u);
  EXPECT_EQ(batch->devices[0].mac, "02:00:00:00:00:01");
  EXPECT_EQ(batch->devices[0].hostname, "phone");
  EXPECT_EQ(batch->devices[0].ip, "0.0.0.0");
  EXPECT_EQ(batch->devices[0].total_rx_bytes, 10u);
  EXPECT_EQ(batch->devices[0].total_tx_bytes, 20u);

  world.context.options.traffic.traffic_export_url = "  \t";
  EXPECT_FALSE(world.tick_at(kTenOClock + 1'000));
}

// The counter table kept by the cycle: a device's totals never jump or restart while strangers
// are reclaimed around it, and a stranger reclaimed after its grace period that later becomes
// a device is counted from its new entry's start, not against the reading it had as a stranger
// (the start-up reading keeps one for every MAC the kernel had then).
TEST(TrafficCycle, ReclaimedStrangersLeaveNoTraceInTheDevicesTotals) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  test::FakeCounterTable table;
  w.keep(table);
  w.add_device(kPhone);
  table.entries[kPhone] = wan(1'000);
  table.entries[kStranger] = wan(5'000);
  w.context.last_snapshot->replace(table.entries);

  const std::uint64_t t0 = kTenOClock + 10'000;
  w.tick_at(t0);
  std::uint64_t at = t0;
  for (std::uint64_t cycle = 1; cycle <= kStrangerGraceCycles; ++cycle) {
    table.entries[kPhone].wan_rx_bytes += 100;
    w.tick_at(at += 1'000);
  }
  EXPECT_FALSE(table.has(kStranger)) << "reclaimed after its grace period";
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, kStrangerGraceCycles * 100);
  EXPECT_EQ(w.context.last_snapshot->copy().count(kStranger), 0u);

  // The forged MAC was a real device after all: it comes back and the table learns it.
  table.entries[kStranger] = wan(300);
  w.neighbors = {NeighborDevice{kStranger, Ipv4Address{10, 0, 0, 9}, {}}};
  table.entries[kPhone].wan_rx_bytes += 100;
  w.tick_at(at += 1'000);
  EXPECT_EQ(w.device(kStranger).bytes.wan_rx, 300u);
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, (kStrangerGraceCycles + 1) * 100);
  EXPECT_EQ(w.context.counter_table_problem->copy(), std::nullopt);
}

// The n-th of many silent devices: restored from history or listed by the neighbour table
// without being online.
MacAddress silent_device(std::uint32_t n) {
  return {0x02, 0x5e, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

void set_online(World& w, const MacAddress& mac) {
  std::lock_guard lock(w.context.device_manager->neighbor_online.mutex);
  w.context.device_manager->neighbor_online.value[mac] = true;
}

// More devices than the counter table holds, none of them online or sending. A device that
// comes online and a device given a policy take the entries of the devices whose counts have
// stood still longest, within a cycle; a device that gave its entry back keeps its totals, and
// when it is back online and sends again it counts on from a new entry.
TEST(TrafficCycle, InATableFullOfDevicesAnOnlineDeviceAndAPolicyTakeTheEntriesOfStillOnes) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  test::FakeCounterTable table;
  w.keep(table);
  constexpr MacAddress kReturning{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
  w.add_device(kReturning);
  table.count(kReturning, wan(5'000));
  std::uint64_t at = kTenOClock + 10'000;
  w.tick_at(at);
  ASSERT_EQ(w.device(kReturning).bytes.wan_rx, 5'000u);

  constexpr std::uint32_t kSilent = WEMB_DEVICE_ENTRIES + 76;
  for (std::uint32_t n = 0; n < kSilent; ++n) w.add_device(silent_device(n));
  for (int cycle = 0; cycle < 3; ++cycle) w.tick_at(at += 1'000);
  ASSERT_EQ(table.entries.size(), WEMB_DEVICE_ENTRIES);
  const MacAddress with_quota = silent_device(kSilent - 1);  // beyond the room, in MAC order
  ASSERT_FALSE(table.has(with_quota));

  // A device refresh learns a new device online; the engine gives the other a blocking quota.
  constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  w.add_device(kNewcomer);
  set_online(w, kNewcomer);
  table.policies.insert(with_quota);
  w.tick_at(at += 1'000);
  EXPECT_TRUE(table.has(with_quota)) << "a MAC with a policy always has an entry";
  EXPECT_TRUE(table.has(kNewcomer)) << "an online device without an entry";
  EXPECT_FALSE(table.has(kReturning)) << "its counts stood still longest";
  EXPECT_FALSE(w.context.last_snapshot->copy().contains(kReturning));
  EXPECT_EQ(table.entries.size(), WEMB_DEVICE_ENTRIES);

  table.count(kNewcomer, wan(1'000'000));
  w.tick_at(at += 1'000);
  EXPECT_EQ(w.device(kNewcomer).bytes.wan_rx, 1'000'000u);
  EXPECT_EQ(w.device(kReturning).bytes.wan_rx, 5'000u);

  set_online(w, kReturning);
  w.tick_at(at += 1'000);
  EXPECT_TRUE(table.has(kReturning)) << "back online";
  table.count(kReturning, wan(2'000));
  w.tick_at(at += 1'000);
  EXPECT_EQ(w.device(kReturning).bytes.wan_rx, 7'000u) << "no jump, no reset";
  EXPECT_EQ(w.device(kNewcomer).bytes.wan_rx, 1'000'000u);
  EXPECT_EQ(w.context.counter_table_problem->copy(), std::nullopt)
      << "every MAC with a policy and every online device has its entry";
}

// The phone and the TV in a table of two entries, each counted 1,000 bytes, then only the TV
// more: the phone's counts have stood still longest. The phone has a daily quota to count into.
// Returns the time of the last tick.
std::uint64_t phone_still_beside_the_tv(World& w, test::FakeCounterTable& table) {
  table.capacity = 2;
  w.keep(table);
  for (const MacAddress& mac : {kPhone, kTv}) {
    w.add_device(mac);
    table.count(mac, wan(1'000));
  }
  w.context.quota_store->lock()->limits[kPhone].daily_bytes = 1'000'000;
  std::uint64_t at = kTenOClock + 10'000;
  w.tick_at(at);
  table.count(kTv, wan(100));
  w.tick_at(at += 1'000);
  return at;
}

// What the kernel counts into a still device's entry between the cycle's reading and the
// delete that gives the entry to a device coming online reaches the device's totals and quota
// usage: no byte counted goes with the entry.
TEST(TrafficCycle, ADeviceGivingItsEntryBackKeepsTheBytesCountedUpToTheDelete) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  test::FakeCounterTable table;
  std::uint64_t at = phone_still_beside_the_tv(w, table);

  constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  w.add_device(kNewcomer);
  set_online(w, kNewcomer);
  table.counted_before_delete[kPhone] = wan(700);
  w.tick_at(at += 1'000);
  ASSERT_FALSE(table.has(kPhone));
  ASSERT_TRUE(table.has(kNewcomer));
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, 1'700u);
  EXPECT_EQ(w.context.quota_store->lock()->usage.at(kPhone).daily_bytes, 1'700u);
  EXPECT_FALSE(w.context.last_snapshot->copy().contains(kPhone));
}

// The policy engine's claim for a MAC given a policy takes the entry of the device whose counts
// stood still longest, while the kernel was still counting into it. Whether the claim comes
// before the cycle's reading or between the reading and the pass, the device keeps every byte
// up to the delete, in its totals and its quota usage, and a new entry the kernel makes it
// afterwards counts from nothing.
TEST(TrafficCycle, AnEntryAClaimTookKeepsItsBytesForItsDevice) {
  test::ScopedTimeZone utc("UTC0");
  constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  struct Row {
    const char* name;
    bool between_reading_and_pass;
    std::uint64_t new_entry;  // counted into the phone's next entry after the delete; 0: none
  };
  const Row rows[] = {
      {"claimed before the reading", false, 0},
      {"claimed between the reading and the pass", true, 0},
      {"claimed before the reading, then counted again", false, 50},
      {"claimed between the reading and the pass, then counted again", true, 50},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    test::FakeCounterTable table;
    std::uint64_t at = phone_still_beside_the_tv(w, table);
    ASSERT_EQ(w.device(kPhone).bytes.wan_rx, 1'000u);

    // The apply: claim, then the policy written, as the engine does under the claim.
    const auto apply = [&] {
      table.counted_before_delete[kPhone] = wan(700);
      w.counter_table->claim({kNewcomer});
      table.policies.insert(kNewcomer);
      // The kernel makes the phone's next entry (over the fake's room: its delete freed one).
      if (row.new_entry > 0) table.entries[kPhone] = wan(row.new_entry);
    };
    if (row.between_reading_and_pass) {
      // The reading holds a MAC the device table does not know: the cycle asks the neighbour
      // table between its reading and its pass.
      table.entries[kStranger] = wan(1);
      w.io.read_neighbors = [&]() -> Result<std::vector<NeighborDevice>> {
        if (!table.deleted.empty()) return std::vector<NeighborDevice>{};
        apply();
        return std::vector<NeighborDevice>{};
      };
    } else {
      apply();
    }
    w.tick_at(at += 1'000);
    w.tick_at(at += 1'000);
    ASSERT_TRUE(table.has(kNewcomer));
    EXPECT_TRUE(std::find(table.deleted.begin(), table.deleted.end(), kPhone) !=
                table.deleted.end());
    EXPECT_EQ(w.device(kPhone).bytes.wan_rx, 1'700u + row.new_entry);
    EXPECT_EQ(w.context.quota_store->lock()->usage.at(kPhone).daily_bytes, 1'700u + row.new_entry);
    EXPECT_EQ(w.context.last_snapshot->copy().contains(kPhone), row.new_entry > 0);
  }
}

// At start-up the policy engine rewrites the kernel maps before the traffic module's first cycle,
// and its claim may take the entry of a device the classifiers have been counting since they
// were attached. The first cycle gives those bytes back to the device: they reach its totals
// and, like every byte counted, the hour that cycle starts.
TEST(TrafficCycle, BytesOfAnEntryClaimedBeforeTheFirstCycleAreInItsHour) {
  test::ScopedTimeZone utc("UTC0");
  constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  World w;
  test::FakeCounterTable table;
  table.capacity = 1;
  w.keep(table);
  w.add_device(kPhone);
  table.count(kPhone, wan(1'000));
  table.counted_before_delete[kPhone] = wan(700);
  w.counter_table->claim({kNewcomer});
  table.policies.insert(kNewcomer);
  ASSERT_FALSE(table.has(kPhone));
  w.tick_at(kTenOClock + 10'000);
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, 1'700u);
  EXPECT_EQ(snapshot_current_hour(*w.context.long_term_store).at(kPhone).wan_rx, 1'700u)
      << "the hour holds what the totals hold";
}

// A device the router knows only over IPv6 is online for the counter table while the device
// task's IPv6 neighbour listing shows it usable: in a table full of silent devices it takes the
// entry of the one whose counts stood still longest, and while every entry's counts move it
// waits and health says so. Offline (its IPv6 entry not usable) it waits unreported. The
// online/offline events still follow the IPv4 listing alone.
TEST(TrafficCycle, AnIpv6OnlyDeviceIsOnlineForTheCounterTable) {
  test::ScopedTimeZone utc("UTC0");
  constexpr MacAddress kIpv6Only{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  const MacAddress others[] = {
      kPhone, kTv, {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b}};
  struct Row {
    const char* name;
    const char* ipv6_state;  // of its line in `ip -6 neigh show`
    bool others_move;
    bool gets_entry;
    std::optional<std::string> problem;
  };
  const Row rows[] = {
      {"usable beside still devices: it takes the entry still longest", "REACHABLE", false, true,
       std::nullopt},
      {"usable while every entry's counts move: it waits, and health says so", "STALE", true, false,
       "the counter table is full: 0 of its 4 entries belong to MACs that are no device; "
       "devices without an entry for want of room: 1"},
      {"not usable: offline, it waits unreported", "FAILED", false, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    test::FakeCounterTable table;
    table.capacity = 4;
    w.keep(table);
    for (const MacAddress& mac : others) {
      w.add_device(mac);
      table.count(mac, wan(1'000));
    }
    w.add_device(kIpv6Only);  // known from its history
    std::uint64_t at = kTenOClock + 10'000;
    w.tick_at(at);
    w.tick_at(at += 1'000);

    const std::string ipv6 =
        fmt::format("fd00::9 dev lan0 lladdr {} {}\n", format_mac(kIpv6Only), row.ipv6_state);
    SystemAccess system{[&](const std::vector<std::string>& argv) {
                          CommandOutput out;
                          out.started = true;
                          out.exit_code = 0;
                          if (argv[1] == "-6") out.stdout_text = ipv6;
                          return out;
                        },
                        "/nonexistent"};
    DeviceManager& manager = *w.context.device_manager;
    ASSERT_TRUE(refresh_and_detect_changes(manager, system, *w.clock));
    const auto events = refresh_and_detect_changes(manager, system, *w.clock);
    ASSERT_TRUE(events.has_value());
    EXPECT_TRUE(events->empty()) << "no online event without an IPv4 neighbour entry";
    EXPECT_FALSE(manager.neighbor_online.copy().contains(kIpv6Only));

    if (row.others_move) {
      for (const MacAddress& mac : others) table.count(mac, wan(100));
    }
    w.tick_at(at += 1'000);
    EXPECT_EQ(table.has(kIpv6Only), row.gets_entry);
    EXPECT_EQ(table.entries.size(), 4u);
    EXPECT_EQ(w.context.counter_table_problem->copy(), row.problem);
  }
}

// --- a device removal while the cycle runs ----------------------------------------------------

HttpRequest delete_device_request(const MacAddress& mac) {
  return HttpRequest{
      "DELETE", "/api/traffic/devices", {}, fmt::format(R"({{"mac":"{}"}})", format_mac(mac))};
}

// What the cycle keeps of a device, besides its table entry.
struct KeptOf {
  bool accumulator = false;
  bool realtime_ring = false;
  bool last_reading = false;
  bool listed = false;

  bool operator==(const KeptOf&) const = default;
  static KeptOf in(World& w, const MacAddress& mac) {
    return {w.context.long_term_store->accumulators.copy().contains(mac),
            w.context.realtime_store->ring_of(mac).has_value(),
            w.context.last_snapshot->copy().contains(mac),
            get_device(*w.context.device_manager, mac).has_value()};
  }
};

void PrintTo(const KeptOf& k, std::ostream* out) {
  *out << "{accumulator " << k.accumulator << ", realtime ring " << k.realtime_ring
       << ", last reading " << k.last_reading << ", listed " << k.listed << "}";
}

// The removal waits on the bindings file (after the history went, before the rest) while one
// cycle runs with the device still counted by the kernel: that cycle must not bring back what the
// removal already cleared.
TEST(TrafficCycleDuringRemoval, ACycleBetweenTwoStepsBringsNothingBack) {
  test::ScopedTimeZone utc("UTC0");
  World world;
  world.add_device(kPhone);
  world.kernel = TrafficSnapshot{{kPhone, wan(1'000)}};
  world.tick_at(kTenOClock + 1'000);
  ASSERT_EQ(KeptOf::in(world, kPhone), (KeptOf{true, true, true, true}));

  HostnameBindings& bindings = *world.context.hostname_bindings;
  std::future<Result<HttpResponse>> removal;  // joined after the lock below is released
  std::unique_lock file_writer(bindings.file_mutex);
  removal = std::async(std::launch::async, [&] {
    return handle_delete_traffic_device(delete_device_request(kPhone), world.context);
  });
  ASSERT_TRUE(
      test::eventually([&] { return testing::threads_waiting_on(bindings.file_mutex) == 1; }));
  world.kernel = TrafficSnapshot{{kPhone, wan(2'000)}};
  world.tick_at(kTenOClock + 2'000);
  file_writer.unlock();
  const auto reply = removal.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_EQ(KeptOf::in(world, kPhone), KeptOf{});

  // Still counted by the kernel but gone from the neighbour table: it stays forgotten.
  world.tick_at(kTenOClock + 3'000);
  EXPECT_EQ(KeptOf::in(world, kPhone), KeptOf{});
}

// A cycle that listed the device before the removal began (here: waiting for the neighbour
// table, which it reads because the kernel counted a stranger) ends before the removal clears
// anything, so what it writes is cleared too.
TEST(TrafficCycleDuringRemoval, ARemovalWaitsOutTheCycleInProgress) {
  test::ScopedTimeZone utc("UTC0");
  World world;
  world.add_device(kPhone);
  world.kernel = TrafficSnapshot{{kPhone, wan(1'000)}};
  world.tick_at(kTenOClock + 1'000);

  std::promise<void> inside;
  std::future<void> cycle;
  std::future<Result<HttpResponse>> removal;
  // Destroyed before the tasks are joined: a failed assertion still lets the cycle go on.
  std::promise<void> neighbors_read;
  auto neighbors_ready = neighbors_read.get_future().share();
  world.io.read_neighbors = [neighbors_ready,
                             inside = &inside]() -> Result<std::vector<NeighborDevice>> {
    inside->set_value();
    neighbors_ready.wait();
    return std::vector<NeighborDevice>{};
  };
  world.kernel = TrafficSnapshot{{kPhone, wan(2'000)}, {kStranger, wan(5)}};
  cycle = std::async(std::launch::async, [&] { world.tick_at(kTenOClock + 2'000); });
  inside.get_future().wait();
  DeviceRemovals& removals = *world.context.removals;
  removal = std::async(std::launch::async, [&] {
    return handle_delete_traffic_device(delete_device_request(kPhone), world.context);
  });
  ASSERT_TRUE(test::eventually([&] { return testing::threads_waiting_on(removals.cycle) == 1; }));
  neighbors_read.set_value();
  cycle.get();
  const auto reply = removal.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_EQ(KeptOf::in(world, kPhone), KeptOf{});
}

// A removal that fails part-way (the bindings file cannot be written) leaves the device listed
// and counted again; repeated once the fault is gone, it finishes.
TEST(TrafficCycleDuringRemoval, ARemovalFailedPartWayIsFinishedByTheNext) {
  test::ScopedTimeZone utc("UTC0");
  World world;
  world.add_device(kPhone);
  world.kernel = TrafficSnapshot{{kPhone, wan(1'000)}};
  world.tick_at(kTenOClock + 1'000);
  const std::string data_dir = world.context.options.common.data_dir;
  test::write_file(world.dir.path() / "blocker", "x");
  world.context.options.common.data_dir = (world.dir.path() / "blocker").string();
  EXPECT_FALSE(handle_delete_traffic_device(delete_device_request(kPhone), world.context));
  world.tick_at(kTenOClock + 2'000);
  EXPECT_EQ(KeptOf::in(world, kPhone), (KeptOf{true, true, true, true}));

  world.context.options.common.data_dir = data_dir;
  const auto reply = handle_delete_traffic_device(delete_device_request(kPhone), world.context);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_EQ(KeptOf::in(world, kPhone), KeptOf{});
}

// A claim took the phone's entry (its bytes waiting for the next cycle), then the phone was
// removed. The phone is still a neighbour, so the cycle that finds the claimant's new entry learns
// it again: it starts from nothing, not from the bytes its removed life counted.
TEST(TrafficCycleDuringRemoval, BytesAClaimTookFromARemovedDeviceGoWithIt) {
  test::ScopedTimeZone utc("UTC0");
  constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  World w;
  test::FakeCounterTable table;
  std::uint64_t at = phone_still_beside_the_tv(w, table);
  table.counted_before_delete[kPhone] = wan(700);
  w.counter_table->claim({kNewcomer});
  table.policies.insert(kNewcomer);
  ASSERT_FALSE(table.has(kPhone));

  const auto reply = handle_delete_traffic_device(delete_device_request(kPhone), w.context);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(reply->status_code, 200);
  w.neighbors = {NeighborDevice{kPhone, Ipv4Address{10, 0, 0, 5}, {}}};
  w.tick_at(at += 1'000);
  ASSERT_TRUE(get_device(*w.context.device_manager, kPhone).has_value())
      << "the neighbour table brings the phone back";
  EXPECT_EQ(w.device(kPhone).bytes.wan_rx, 0u);
  const auto quotas = w.context.quota_store->lock();
  const auto usage = quotas->usage.find(kPhone);
  EXPECT_TRUE(usage == quotas->usage.end() || usage->second.daily_bytes == 0);
}

// Two removals of one device at once: the second waits for the first and finds it gone.
TEST(TrafficCycleDuringRemoval, TheSecondOfTwoConcurrentRemovalsFindsNoDevice) {
  World world;
  world.add_device(kPhone);
  HostnameBindings& bindings = *world.context.hostname_bindings;
  const auto removal_lock = world.context.removals->removal_lock(kPhone);
  const auto remove = [&] {
    return std::async(std::launch::async, [&] {
      return handle_delete_traffic_device(delete_device_request(kPhone), world.context);
    });
  };
  std::future<Result<HttpResponse>> first;  // joined after the lock below is released
  std::future<Result<HttpResponse>> second;
  std::unique_lock file_writer(bindings.file_mutex);
  first = remove();
  ASSERT_TRUE(
      test::eventually([&] { return testing::threads_waiting_on(bindings.file_mutex) == 1; }));
  second = remove();
  // Waiting for the first, or (without the serialisation) past the device check and at the file.
  ASSERT_TRUE(test::eventually([&] {
    return testing::threads_waiting_on(*removal_lock) +
               testing::threads_waiting_on(bindings.file_mutex) ==
           2;
  }));
  file_writer.unlock();
  std::vector<int> statuses;
  std::string second_body;
  for (auto* removal : {&first, &second}) {
    const auto reply = removal->get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    statuses.push_back(reply->status_code);
    second_body = std::string(reply->body_text());
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
  EXPECT_EQ(second_body, R"({"status":"error","data":null,"message":"Device not found"})");
}

}  // namespace
}  // namespace mp
