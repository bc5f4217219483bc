// A closed hour whose ring file cannot be written (a full or read-only disk, something else at the
// file's path) is in memory only, and in the checkpoint on disk that held it as the hour in
// progress. That checkpoint stays until the hour is in its ring file, which every checkpoint
// writes again: once the disk is back, a crash loses nothing counted before the last checkpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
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

constexpr std::uint64_t kMinute = 60'000;

fs::path ring_path(const World& w) {
  return w.longterm() / (mac_to_hex(kPhone) + ".ring");
}

// Something other than a ring file in its place: every write of it fails until it goes.
void break_the_ring_file(const World& w) {
  fs::create_directories(ring_path(w) / "in the way");
}
void mend_the_ring_file(const World& w) {
  fs::remove_all(ring_path(w));
}

std::uint64_t checkpoint_saved_at(const World& w) {
  const auto snapshot =
      decode_accumulator_snapshot(test::read_file(w.longterm() / "accumulator.json"));
  EXPECT_TRUE(snapshot.has_value());
  return snapshot ? snapshot->saved_at_ms : 0;
}

// What a start after a crash makes of the phone's history, from the files as they are: its
// totals and the bytes of its closed hours.
struct Restarted {
  std::uint64_t total = 0;
  std::uint64_t closed_hours = 0;
};

Restarted restart_after_a_crash(const World& w) {
  test::TempDir copy;
  fs::copy(w.dir.path(), copy.path(), fs::copy_options::recursive);
  LongTermStore store = test::history::store_over(copy.path() / "metrics" / "longterm", w.clock);
  EXPECT_TRUE(load_long_term_rings(store).has_value());
  load_accumulators(store);
  const auto rings = store.rings.copy();
  Restarted restarted;
  const auto baselines = compute_device_baselines(rings, store.accumulators.copy());
  if (const auto it = baselines.find(kPhone); it != baselines.end()) {
    restarted.total = it->second.bytes.wan_rx;
  }
  if (const auto ring = rings.find(kPhone); ring != rings.end()) {
    for (const auto& [key, record] : ring->second.slots)
      restarted.closed_hours += record.wan_rx_bytes;
  }
  return restarted;
}

bool logged(const test::LogCapture& logs, std::string_view text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(FailedHourWrite, TheHourIsWrittenAgainAndItsCheckpointStaysUntilItLands) {
  test::ScopedTimeZone utc("UTC0");
  constexpr std::uint64_t kOldHour = 787'777;
  constexpr std::uint64_t kClosedAt = kTenOClock + kHour + 1'000;
  struct Row {
    const char* name;
    // Brings the phone to the failed write of a closed hour, at kClosedAt; returns what the
    // kernel has counted for it then.
    std::function<std::uint64_t(World&)> fail;
    std::uint64_t history;        // the phone's bytes from before this run
    std::uint64_t closed;         // the bytes of the hour whose write failed
    std::uint64_t in_checkpoint;  // what the checkpoint on disk holds of it
  };
  const Row rows[] = {
      {"an hour closed by the cycle",
       [](World& w) -> std::uint64_t {
         w.add_device(kPhone);
         const std::pair<std::uint64_t, std::uint64_t> sent[] = {
             {30'000, 0}, {20 * kMinute, 100'000}, {59 * kMinute, 250'000}};
         for (const auto& [at, bytes] : sent) {
           w.kernel = TrafficSnapshot{{kPhone, wan(bytes)}};
           w.tick_at(kTenOClock + at);
         }
         break_the_ring_file(w);
         w.kernel = TrafficSnapshot{{kPhone, wan(260'000)}};
         test::LogCapture logs;
         w.tick_at(kClosedAt);
         EXPECT_TRUE(logged(logs, "Failed to immediately persist slot for MAC 020000000001"));
         return 260'000;
       },
       0, 260'000, 250'000},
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
         w.kernel = TrafficSnapshot{{kPhone, wan(0)}};
         w.tick_at(kClosedAt + 1'000);
         return 0;
       },
       kOldHour, kOldHour, kOldHour},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const std::uint64_t counted = row.fail(w);
    const std::uint64_t held = checkpoint_saved_at(w);

    // The disk still fails at the next checkpoints: the one on disk stays.
    w.kernel = TrafficSnapshot{{kPhone, wan(counted + 40'000)}};
    w.tick_at(kClosedAt + 2 * kMinute);
    w.tick_at(kClosedAt + 3 * kMinute);
    EXPECT_EQ(checkpoint_saved_at(w), held) << "replaced while the hour was nowhere else on disk";
    EXPECT_EQ(restart_after_a_crash(w).total, row.in_checkpoint)
        << "a crash while the disk fails loses what the last checkpoint held";

    // The disk is back: the next checkpoint writes the hour first, then replaces the file.
    mend_the_ring_file(w);
    w.kernel = TrafficSnapshot{{kPhone, wan(counted + 50'000)}};
    test::LogCapture logs;
    w.tick_at(kClosedAt + 4 * kMinute);
    EXPECT_TRUE(logged(logs, "to its ring file after an earlier failure"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_GT(checkpoint_saved_at(w), held);
    ASSERT_TRUE(fs::is_regular_file(ring_path(w))) << "the hour never reached its ring file";
    const std::uint64_t total = row.history + counted + 50'000;
    EXPECT_EQ(w.device(kPhone).bytes.wan_rx, total);

    const Restarted restarted = restart_after_a_crash(w);
    EXPECT_EQ(restarted.total, total) << "a crash after the disk came back lost bytes";
    EXPECT_EQ(restarted.closed_hours, row.closed);
  }
}

}  // namespace
}  // namespace mp
