// A closed hour whose ring file cannot be written (a full or read-only disk, something else at the
// file's path) is in memory only, and in the checkpoint on disk that held it as the hour in
// progress. Every checkpoint writes it again and, until it lands, carries that copy of the
// failing device's hour in place of its hour in progress, while the other devices' hours are
// saved as ever: a crash or a stop loses nothing counted before the last checkpoint, of the
// failing device's closed hour or of any other device.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/stored_hour.hpp"
#include "support/temp_dir.hpp"
#include "support/traffic_world.hpp"
#include "utils/strict_json.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::kTenOClock;
using test::wan;
using test::history::kHour;
using test::history::kPhone;
using test::history::kTv;
using World = test::TrafficWorld;

constexpr std::uint64_t kMinute = 60'000;

fs::path ring_path(const World& w) {
  return w.longterm() / (mac_to_hex(kPhone) + ".ring");
}

// Something other than a ring file in the phone's place: every write of it fails until it goes.
void break_the_ring_file(const World& w) {
  fs::create_directories(ring_path(w) / "in the way");
}
void mend_the_ring_file(const World& w) {
  fs::remove_all(ring_path(w));
}

std::uint64_t stored_hour_bytes(const World& w, const MacAddress& mac) {
  const auto hour = test::stored_hour(w.dir.path(), mac);
  return hour ? hour->wan_rx : 0;
}

// The totals a start rebuilds from the files as they are (after a crash, or a stop).
std::map<MacAddress, std::uint64_t> totals_after_a_restart(const World& w) {
  return test::history::wan_rx_totals_a_start_finds(w.dir.path(), w.clock);
}

bool logged(const test::LogCapture& logs, std::string_view text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(FailedHourWrite, TheHourIsCarriedByEveryCheckpointAndWrittenAgainUntilItLands) {
  test::ScopedTimeZone utc("UTC0");
  constexpr std::uint64_t kOldHour = 787'777;
  constexpr std::uint64_t kClosedAt = kTenOClock + kHour + 1'000;
  struct Row {
    const char* name;
    // Brings the phone to the failed write of a closed hour at kClosedAt, the TV listed and
    // counting beside it; returns what the kernel has counted for the phone then.
    std::function<std::uint64_t(World&)> fail;
    std::uint64_t history;        // the phone's bytes from before this run
    std::uint64_t in_checkpoint;  // what the checkpoint on disk held of the failed hour
  };
  const Row rows[] = {
      {"an hour closed by the cycle",
       [](World& w) -> std::uint64_t {
         w.add_device(kPhone);
         w.add_device(kTv);
         const std::pair<std::uint64_t, std::uint64_t> sent[] = {
             {30'000, 0}, {20 * kMinute, 100'000}, {59 * kMinute, 250'000}};
         for (const auto& [at, bytes] : sent) {
           w.kernel = TrafficSnapshot{{kPhone, wan(bytes)}, {kTv, wan(bytes / 10)}};
           w.tick_at(kTenOClock + at);
         }
         break_the_ring_file(w);
         w.kernel = TrafficSnapshot{{kPhone, wan(260'000)}, {kTv, wan(26'000)}};
         test::LogCapture logs;
         w.tick_at(kClosedAt);
         EXPECT_TRUE(logged(logs, "Failed to immediately persist slot for MAC 020000000001"));
         return 260'000;
       },
       0, 250'000},
      {"an hour of a checkpoint too old to resume, closed at the start",
       [](World& w) -> std::uint64_t {
         DeviceStatsAccumulator hour =
             test::history::hour_in_progress(kClosedAt - 2 * kHour - 20 * kMinute, kOldHour);
         hour.ts_end_ms = kClosedAt - 2 * kHour + 10 * kMinute;
         test::write_file(
             w.longterm() / "accumulator.json",
             encode_accumulator_snapshot(
                 {.saved_at_ms = hour.ts_end_ms, .accumulators = {{mac_to_hex(kPhone), hour}}}));
         break_the_ring_file(w);
         w.clock->set(static_cast<std::int64_t>(kClosedAt));
         test::LogCapture logs;
         restore_traffic_history(*w.context.device_manager, *w.context.long_term_store);
         EXPECT_TRUE(logged(logs, "Keeping ")) << ::testing::PrintToString(logs.lines());
         w.add_device(kPhone);
         w.add_device(kTv);
         w.kernel = TrafficSnapshot{{kPhone, wan(0)}, {kTv, wan(26'000)}};
         w.tick_at(kClosedAt + 1'000);
         return 0;
       },
       kOldHour, kOldHour},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const std::uint64_t counted = row.fail(w);

    // The disk still fails at the next checkpoints. They carry the phone's hour as the
    // checkpoint on disk held it, and save the TV's hour in progress.
    w.kernel = TrafficSnapshot{{kPhone, wan(counted + 40'000)}, {kTv, wan(30'000)}};
    w.tick_at(kClosedAt + 2 * kMinute);
    w.tick_at(kClosedAt + 3 * kMinute);
    EXPECT_EQ(stored_hour_bytes(w, kPhone), row.in_checkpoint)
        << "the checkpoint lost the phone's closed hour";
    {
      SCOPED_TRACE("a crash while the disk fails");
      const auto totals = totals_after_a_restart(w);
      EXPECT_EQ(totals.at(kPhone), row.in_checkpoint);
      EXPECT_EQ(totals.at(kTv), w.device(kTv).bytes.wan_rx);
    }
    {
      SCOPED_TRACE("a stop while the disk fails");
      EXPECT_FALSE(flush_traffic_storage(*w.context.long_term_store).has_value());
      const auto totals = totals_after_a_restart(w);
      EXPECT_EQ(totals.at(kPhone), row.in_checkpoint);
      EXPECT_EQ(totals.at(kTv), w.device(kTv).bytes.wan_rx) << "a healthy device lost bytes";
    }

    // The disk is back: the next checkpoint writes the hour first, then saves every hour in
    // progress.
    mend_the_ring_file(w);
    w.kernel = TrafficSnapshot{{kPhone, wan(counted + 50'000)}, {kTv, wan(35'000)}};
    test::LogCapture logs;
    w.tick_at(kClosedAt + 4 * kMinute);
    EXPECT_TRUE(logged(logs, "to its ring file after an earlier failure"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(fs::is_regular_file(ring_path(w))) << "the hour never reached its ring file";
    EXPECT_FALSE(hour_writes_failed(*w.context.long_term_store));
    EXPECT_EQ(stored_hour_bytes(w, kPhone), 50'000u) << "the phone's hour in progress is saved";
    const std::uint64_t total = row.history + counted + 50'000;
    EXPECT_EQ(w.device(kPhone).bytes.wan_rx, total);
    {
      SCOPED_TRACE("a crash after the disk came back");
      const auto totals = totals_after_a_restart(w);
      EXPECT_EQ(totals.at(kPhone), total);
      EXPECT_EQ(totals.at(kTv), w.device(kTv).bytes.wan_rx);
    }
  }
}

// The phone's first hour fails to reach its ring file before any checkpoint held it: there is no
// copy to carry, and the checkpoints save its next hour. When that one fails too, the checkpoint
// on disk holds it: it is carried from then on.
TEST(FailedHourWrite, AnHourNoCheckpointHeldIsFollowedByOneThatIsCarried) {
  test::ScopedTimeZone utc("UTC0");
  World w;
  w.add_device(kTv);
  w.kernel = TrafficSnapshot{{kTv, wan(0)}};
  w.tick_at(kTenOClock + 30'000);
  w.tick_at(kTenOClock + 59 * kMinute);  // a checkpoint without the phone
  break_the_ring_file(w);
  w.add_device(kPhone);
  const std::pair<std::uint64_t, std::uint64_t> ticks[] = {
      {kTenOClock + 59 * kMinute + 30'000, 0},
      {kTenOClock + 59 * kMinute + 50'000, 5'000},
      {kTenOClock + kHour + 1'000, 5'000},  // its first hour closes, and fails
      {kTenOClock + kHour + 30 * kMinute, 100'000},
      {kTenOClock + 2 * kHour + 1'000, 150'000},  // its second hour closes, and fails
      {kTenOClock + 2 * kHour + 5 * kMinute, 160'000},
  };
  for (const auto& [at, counted] : ticks) {
    w.kernel = TrafficSnapshot{{kPhone, wan(counted)}, {kTv, wan(0)}};
    w.tick_at(at);
  }
  EXPECT_EQ(stored_hour_bytes(w, kPhone), 95'000u)
      << "the second hour, as the checkpoint before its close held it, is carried";
  EXPECT_EQ(totals_after_a_restart(w).at(kPhone), 95'000u);
}

// The carried hour is read from the checkpoint on disk as the daemon writes it (one pair at a
// time, line by line) and from one written otherwise (decoded whole), among other devices' pairs.
TEST(FailedHourWrite, TheCarriedHourIsReadFromTheCheckpointOnDiskWhateverItsLayout) {
  DeviceStatsAccumulator phone = test::history::hour_in_progress(kTenOClock, 123'456);
  DeviceStatsAccumulator tv = test::history::hour_in_progress(kTenOClock, 7);
  // Enough samples that the one-line form is one very long line, as on a real network.
  for (std::uint64_t rate = 0; rate < 3'600; ++rate) push_metric_sample(phone.wan_rx_rate, rate);
  const AccumulatorSnapshot on_disk{
      .saved_at_ms = kTenOClock + 30 * kMinute,
      .accumulators = {{mac_to_hex(kTv), tv}, {mac_to_hex(kPhone), phone}}};
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"as the daemon writes it", encode_accumulator_snapshot(on_disk)},
      {"on one line", json::parse_strict_json(encode_accumulator_snapshot(on_disk))->dump()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::history::HistoryDir h;
    test::write_file(h.dir / "accumulator.json", row.bytes);
    fs::create_directories(ring_file_path(h.dir, kPhone) / "in the way");
    {
      std::lock_guard lock(h.store.accumulators.mutex);
      h.store.accumulators.value[kPhone] = new_device_stats_accumulator(kTenOClock + kHour);
      h.store.accumulators.value[kTv] = tv;
    }
    EXPECT_FALSE(
        persist_closed_hours(
            h.store,
            {place_closed_hour(h.store, kPhone, test::history::hour_ending(kTenOClock + kHour, 1))})
            .has_value());
    ASSERT_TRUE(save_accumulators(h.store).has_value());
    const auto saved = decode_accumulator_snapshot(test::read_file(h.dir / "accumulator.json"));
    ASSERT_TRUE(saved.has_value());
    const std::map<std::string, DeviceStatsAccumulator> pairs(saved->accumulators.begin(),
                                                              saved->accumulators.end());
    EXPECT_EQ(pairs.at(mac_to_hex(kPhone)), phone) << "the phone's hour was not carried";
    EXPECT_EQ(pairs.at(mac_to_hex(kTv)), tv);
  }
}

}  // namespace
}  // namespace mp
