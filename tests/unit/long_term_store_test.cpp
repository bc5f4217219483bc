#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/ring_migration.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "runtime/blocking.hpp"
#include "support/abandonable_task.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

HourlyRecord hour(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t wan_rx_bytes = 0) {
  HourlyRecord r;
  r.ts_start_ms = start_ms;
  r.ts_end_ms = end_ms;
  r.wan_rx_bytes = wan_rx_bytes;
  return r;
}

TEST(LongTermRing, CollectRecordsWindows) {
  LongTermRing ring;
  ring.capacity = 8760;
  // Key 0 holds a newer hour than key 8759 after the keys wrapped.
  ring.slots[0] = hour(5000, 9000);
  ring.slots[8759] = hour(1000, 4000);
  ring.slots[3] = hour(3000, 0);  // not in use
  ring.slots[7] = hour(5000, 9500);

  struct Row {
    const char* name;
    std::uint64_t start, end;
    std::vector<std::uint64_t> want_ends;
  };
  const Row rows[] = {
      {"time order after a wrap, equal starts by key", 0, 100'000, {4000, 9000, 9500}},
      {"start included", 1000, 1001, {4000}},
      {"end excluded", 0, 5000, {4000}},
      {"empty window", 1000, 1000, {}},
      {"a record not in use never comes back", 3000, 3001, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint64_t> ends;
    for (const auto& r : collect_ring_records(ring, row.start, row.end)) ends.push_back(r[1]);
    EXPECT_EQ(ends, row.want_ends);
  }
}

const MacAddress kMacA{0, 0, 0, 0, 0, 0xa};
const MacAddress kMacB{0, 0, 0, 0, 0, 0xb};
const MacAddress kMacC{0, 0, 0, 0, 0, 0xc};

TEST(LongTermStore, QueryAndCurrentHour) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  EXPECT_TRUE(query_ring_range(store, kMacA, 0, ~0ull).empty());
  {
    std::lock_guard lock(store.accumulators.mutex);
    auto& acc = store.accumulators.value[kMacA];
    acc.bytes_start.wan_rx = 100;
    acc.bytes.wan_rx = 250;
    acc.bytes_start.lan_tx = 50;
    acc.bytes.lan_tx = 10;  // below its baseline: 0
  }
  const auto snapshot = snapshot_current_hour(store);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.at(kMacA), (LanWanCounters{.wan_rx = 150}));
}

TEST(LongTermStore, ClosedHourGoesToRingAndFile) {
  test::TempDir dir;
  LongTermStore store(dir.path() / "longterm", 8760, 60);
  const auto record = hour(3'600'000, 7'200'000, 42);
  ASSERT_TRUE(persist_closed_hours(store, {place_closed_hour(store, kMacA, record)}).has_value());
  {
    std::lock_guard lock(store.rings.mutex);
    const auto& ring = store.rings.value.at(kMacA);
    EXPECT_EQ(ring.capacity, 8760u);
    EXPECT_FALSE(ring.dirty) << "the file holds the whole ring";
    ASSERT_EQ(ring.slots.count(2), 1u);
  }
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)),
            encode_ring_file(8760, {{2, record}}));
}

// After a slot write the stop's flush rewrites a ring only when its file may lack something:
// the write failed, the ring held an hour the file did not, the file was missing hours of the
// ring, or another hour came in after the written one.
TEST(LongTermStore, FlushRewritesARingOnlyWhenItsSlotWriteLeftTheFileShort) {
  const std::string kSentinel = "NOPE: left by the test";  // not a ring file: a write fails
  struct Row {
    const char* name;
    std::function<void(LongTermStore&)> before;  // the store and file before the hour closes
    std::function<void(LongTermStore&)> after;   // between the hour's placement and its write
    bool written;                                // the slot write succeeds
    bool rewritten;                              // the flush then rewrites the file
  };
  const auto file_of_a = [](const LongTermStore& store) {
    return ring_file_path(store.dir(), kMacA);
  };
  const Row rows[] = {
      {"a new ring, its file made by the slot write", [](LongTermStore&) {}, nullptr, true, false},
      {"a ring as start-up read it from its file",
       [&](LongTermStore& store) {
         std::lock_guard lock(store.rings.mutex);
         auto& ring = store.rings.value[kMacA];
         ring.capacity = 8760;
         insert_hourly_record(ring, hour(1, 3'600'000, 1));
         ASSERT_TRUE(write_ring_file(store.dir(), kMacA, ring).has_value());
         ring.dirty = false;
       },
       nullptr, true, false},
      {"the slot write fails",
       [&](LongTermStore& store) {
         std::filesystem::create_directories(store.dir());
         test::write_file(file_of_a(store), kSentinel);
       },
       nullptr, false, true},
      {"the ring held an hour its file lacks (an earlier write failed)",
       [&](LongTermStore& store) {
         std::lock_guard lock(store.rings.mutex);
         insert_hourly_record(store.rings.value[kMacA], hour(1, 3'600'000, 1));
       },
       nullptr, true, true},
      {"the file is missing while the ring holds older hours",
       [&](LongTermStore& store) {
         std::lock_guard lock(store.rings.mutex);
         auto& ring = store.rings.value[kMacA];
         ring.capacity = 8760;
         insert_hourly_record(ring, hour(1, 3'600'000, 1));
         ring.dirty = false;
       },
       nullptr, true, true},
      {"another hour came in before the write", [](LongTermStore&) {},
       [](LongTermStore& store) {
         std::lock_guard lock(store.rings.mutex);
         insert_hourly_record(store.rings.value[kMacA], hour(7'200'000, 10'800'000, 3));
       },
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    LongTermStore store(dir.path() / "longterm", 8760, 60);
    row.before(store);
    const ClosedHour closed = place_closed_hour(store, kMacA, hour(3'600'000, 7'200'000, 2));
    if (row.after) row.after(store);
    EXPECT_EQ(persist_closed_hours(store, {closed}).has_value(), row.written);
    // Whatever the flush does not rewrite keeps this mark.
    test::write_file(file_of_a(store), kSentinel);
    ASSERT_TRUE(flush_traffic_storage(store).has_value());
    const LongTermRing ring = store.rings.copy().at(kMacA);
    EXPECT_FALSE(ring.dirty);
    if (row.rewritten) {
      EXPECT_EQ(test::read_file(file_of_a(store)), encode_ring_file(ring.capacity, ring.slots));
    } else {
      EXPECT_EQ(test::read_file(file_of_a(store)), kSentinel) << "rewritten needlessly";
    }
  }
}

// A checkpoint copies the accumulators one at a time while the cycle may close hours: an hour
// closed meanwhile reaches its ring file before the checkpoint that holds the next hour lands.
TEST(LongTermStore, CheckpointWritesTheHoursQueuedBeforeIt) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  {
    std::lock_guard lock(store.accumulators.mutex);
    store.accumulators.value[kMacA] = new_device_stats_accumulator(7'200'000);
    queue_closed_hours(store, {place_closed_hour(store, kMacA, hour(3'600'000, 7'200'000, 4))});
  }
  ASSERT_TRUE(save_accumulators(store).has_value());
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)),
            encode_ring_file(8760, {{2, hour(3'600'000, 7'200'000, 4)}}));
  EXPECT_TRUE(store.unwritten_hours.copy().empty());
  EXPECT_FALSE(store.rings.copy().at(kMacA).dirty);
}

// A device deleted while its closed hour waits for the storage lane: the hour's write must not
// bring the deleted history back.
TEST(LongTermStore, AQueuedHourOfADeletedDeviceIsNotWritten) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  queue_closed_hours(store, {place_closed_hour(store, kMacA, hour(3'600'000, 7'200'000, 4)),
                             place_closed_hour(store, kMacB, hour(3'600'000, 7'200'000, 5))});
  ASSERT_TRUE(remove_long_term_device(store, kMacA).has_value());
  ASSERT_TRUE(write_queued_hours(store).has_value());
  EXPECT_FALSE(std::filesystem::exists(ring_file_path(store.dir(), kMacA)));
  EXPECT_TRUE(std::filesystem::exists(ring_file_path(store.dir(), kMacB)));
  EXPECT_FALSE(store.rings.copy().contains(kMacA));
}

TEST(LongTermStore, AQueuedHourOfADeletedDeviceStaysOutOfItsNextRing) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  queue_closed_hours(store, {place_closed_hour(store, kMacA, hour(3'600'000, 7'200'000, 4))});
  ASSERT_TRUE(remove_long_term_device(store, kMacA).has_value());
  // The device comes back and closes an hour before the first one was written.
  queue_closed_hours(store, {place_closed_hour(store, kMacA, hour(7'200'000, 10'800'000, 6))});
  ASSERT_TRUE(write_queued_hours(store).has_value());
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)),
            encode_ring_file(8760, {{3, hour(7'200'000, 10'800'000, 6)}}));
}

// An hour whose write failed waits to be written again; the device is deleted meanwhile and comes
// back: the deleted hour must not reach the ring file of its next life.
TEST(LongTermStore, AFailedHourOfADeletedDeviceStaysOutOfItsNextRing) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  std::filesystem::create_directories(store.dir());
  test::write_file(ring_file_path(store.dir(), kMacA), "NOPE: not a ring file");
  EXPECT_FALSE(
      persist_closed_hours(store, {place_closed_hour(store, kMacA, hour(3'600'000, 7'200'000, 4))})
          .has_value());
  ASSERT_TRUE(hour_writes_failed(store));
  ASSERT_TRUE(remove_long_term_device(store, kMacA).has_value());
  EXPECT_FALSE(hour_writes_failed(store));
  queue_closed_hours(store, {place_closed_hour(store, kMacA, hour(7'200'000, 10'800'000, 6))});
  ASSERT_TRUE(write_queued_hours(store).has_value());
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)),
            encode_ring_file(8760, {{3, hour(7'200'000, 10'800'000, 6)}}));
}

// A removal meets the writer of the closed hours at the removed device's ring file, while the
// writer is still at another device's file: both must end, and the writer must not bring the
// removed device's file back. (A removal that held the device's file lock while it waited for the
// hour writes, which were waiting for that file lock, would wait forever; the bound turns that
// into a failure.)
TEST(LongTermStore, ARemovalAndTheHourWritesOfItsDeviceBothEnd) {
  using namespace std::chrono_literals;
  // Shared with the tasks, which outlive the test when they never end.
  const auto dir = std::make_shared<test::TempDir>();
  const auto store = std::make_shared<LongTermStore>(dir->path(), 8760, 60);
  {
    std::lock_guard lock(store->accumulators.mutex);
    store->accumulators.value[kMacA] = new_device_stats_accumulator(7'200'000);
    store->accumulators.value[kMacC] = new_device_stats_accumulator(7'200'000);
  }
  // The last checkpoint holds A's hour in progress.
  ASSERT_TRUE(save_accumulators(*store).has_value());
  {
    std::lock_guard lock(store->accumulators.mutex);
    queue_closed_hours(*store, {place_closed_hour(*store, kMacB, hour(3'600'000, 7'200'000, 5)),
                                place_closed_hour(*store, kMacA, hour(3'600'000, 7'200'000, 4))});
  }
  const auto file_of_b = store->ring_file_lock(kMacB);
  std::unique_lock writing_b(*file_of_b);
  // The writer has taken the queue and waits at B's file, before A's.
  auto hours = test::abandonable_task([store] { return write_queued_hours(*store); });
  ASSERT_TRUE(test::eventually([&] { return testing::threads_waiting_on(*file_of_b) == 1; }));
  // The removal needs neither the writer nor B's file: it ends while they wait.
  auto removal = test::abandonable_task([store] { return remove_long_term_device(*store, kMacA); });
  // Well inside the run's own limit per test, so that a deadlock reports itself.
  ASSERT_EQ(removal.wait_for(20s), std::future_status::ready) << "the removal never ended";
  writing_b.unlock();
  ASSERT_EQ(hours.wait_for(20s), std::future_status::ready) << "the hour writes never ended";

  EXPECT_TRUE(hours.get().has_value());
  const auto removed = removal.get();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(std::filesystem::exists(ring_file_path(store->dir(), kMacA)));
  EXPECT_FALSE(store->rings.copy().contains(kMacA));
  EXPECT_EQ(test::read_file(ring_file_path(store->dir(), kMacB)),
            encode_ring_file(8760, {{2, hour(3'600'000, 7'200'000, 5)}}));
  // A start on the directory as it stands restores C's hour and not A's.
  LongTermStore restarted(store->dir(), 8760, 60);
  load_accumulators(restarted);
  const auto restored = restarted.accumulators.copy();
  EXPECT_EQ(restored.size(), 1u);
  EXPECT_TRUE(restored.contains(kMacC));
}

TEST(LongTermStore, ClosedHoursGoOnPastAnUnwritableRingFile) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  // B's ring file path is a directory: its write must fail.
  std::filesystem::create_directories(ring_file_path(store.dir(), kMacB) / "blocker");
  std::vector<ClosedHour> closed;
  for (const auto& mac : {kMacA, kMacB, kMacC}) {
    closed.push_back(place_closed_hour(store, mac, hour(3'600'000, 7'200'000, 5)));
  }
  EXPECT_FALSE(persist_closed_hours(store, closed).has_value());
  for (const auto& mac : {kMacA, kMacC}) {
    EXPECT_EQ(test::read_file(ring_file_path(store.dir(), mac)),
              encode_ring_file(8760, {{2, hour(3'600'000, 7'200'000, 5)}}));
  }
  std::lock_guard lock(store.rings.mutex);
  EXPECT_TRUE(store.rings.value.at(kMacB).dirty) << "left for the next flush";
}

// An hour's slot writes on the ring writers: every device but the failing one is written, a
// device's two hours land in order, the lines come in close order as from one thread, and the
// failed ring stays dirty so that the stop's flush rewrites it (and only it).
TEST(LongTermStore, SlotWritesOnRingWritersReportInCloseOrderAndLeaveAFailureDirty) {
  const MacAddress kMacD{0, 0, 0, 0, 0, 0xd};
  const std::string kNotARing = "NOPE: left by the test";
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  auto pool = std::make_shared<BlockingPool>(4);
  store.share_ring_writers(pool, 3);
  std::filesystem::create_directories(store.dir());
  test::write_file(ring_file_path(store.dir(), kMacB), kNotARing);
  std::vector<ClosedHour> closed;
  for (const auto& mac : {kMacA, kMacB, kMacC, kMacD}) {
    closed.push_back(place_closed_hour(store, mac, hour(3'600'000, 7'200'000, 5)));
  }
  // C's next hour, queued behind its first (as when the writes lagged an hour behind).
  closed.push_back(place_closed_hour(store, kMacC, hour(7'200'000, 10'800'000, 6)));

  test::LogCapture logs(spdlog::level::debug);
  auto persisted = persist_closed_hours(store, closed);
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(persisted.error().message(), "invalid ring file magic");
  const std::string prefix = "[DEBUG marrowtide_pellmoray::storage::traffic] ";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                prefix + "Immediately persisted slot for MAC 00000000000a at 7200000",
                "[ERROR marrowtide_pellmoray::storage::traffic] Failed to immediately persist "
                "slot for MAC 00000000000b: invalid ring file magic",
                prefix + "Immediately persisted slot for MAC 00000000000c at 7200000",
                prefix + "Immediately persisted slot for MAC 00000000000d at 7200000",
                prefix + "Immediately persisted slot for MAC 00000000000c at 10800000",
            }));

  const auto one_hour = encode_ring_file(8760, {{2, hour(3'600'000, 7'200'000, 5)}});
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)), one_hour);
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacD)), one_hour);
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacC)),
            encode_ring_file(
                8760, {{2, hour(3'600'000, 7'200'000, 5)}, {3, hour(7'200'000, 10'800'000, 6)}}));
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacB)), kNotARing);
  const auto rings = store.rings.copy();
  EXPECT_TRUE(rings.at(kMacB).dirty);
  EXPECT_FALSE(rings.at(kMacA).dirty);
  EXPECT_FALSE(rings.at(kMacD).dirty);
  for (const auto& entry : std::filesystem::directory_iterator(store.dir())) {
    EXPECT_EQ(entry.path().extension(), ".ring") << "left behind: " << entry.path();
  }

  // The stop's flush: B is rewritten from its ring, the clean ones are left alone.
  test::write_file(ring_file_path(store.dir(), kMacA), kNotARing);
  ASSERT_TRUE(flush_traffic_storage(store).has_value());
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacB)), one_hour);
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)), kNotARing);
  EXPECT_FALSE(store.rings.copy().at(kMacB).dirty);
  pool->drain();
}

// Alone or with ring writers beside it, the flush writes every ring it can, logs each failure in
// device order once, and keeps only the failed ring dirty.
TEST(LongTermStore, FlushGoesOnPastAnUnwritableRing) {
  for (const std::size_t helpers : {0u, 3u}) {
    SCOPED_TRACE(::testing::Message() << helpers << " helpers");
    test::TempDir dir;
    LongTermStore store(dir.path(), 8760, 60);
    auto pool = std::make_shared<BlockingPool>(4);
    store.share_ring_writers(pool, helpers);
    const MacAddress kMacD{0, 0, 0, 0, 0, 0xd};
    {
      std::lock_guard lock(store.rings.mutex);
      for (const auto& mac : {kMacA, kMacB, kMacC, kMacD}) {
        insert_hourly_record(store.rings.value[mac], hour(1, 3'600'000));
      }
    }
    // B's and D's ring file paths are directories: their renames must fail.
    for (const auto& mac : {kMacB, kMacD}) {
      std::filesystem::create_directories(ring_file_path(store.dir(), mac) / "blocker");
    }

    test::LogCapture logs(spdlog::level::debug);
    auto flushed = flush_traffic_storage(store);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_NE(flushed.error().message().find("rename"), std::string::npos)
        << flushed.error().message();
    EXPECT_NE(flushed.error().message().find("00000000000b.ring"), std::string::npos)
        << "the first failure in device order: " << flushed.error().message();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[ERROR marrowtide_pellmoray::storage::traffic] Failed to write ring "
                             "file for MAC 00000000000b: rename ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("[ERROR marrowtide_pellmoray::storage::traffic] Failed to write ring "
                             "file for MAC 00000000000d: rename ",
                             0),
              0u)
        << lines[1];
    const auto rings = store.rings.copy();
    EXPECT_FALSE(rings.at(kMacA).dirty);
    EXPECT_TRUE(rings.at(kMacB).dirty);
    EXPECT_FALSE(rings.at(kMacC).dirty) << "rings after the failing one are written";
    EXPECT_TRUE(rings.at(kMacD).dirty);
    for (const auto& mac : {kMacA, kMacC}) {
      EXPECT_EQ(test::read_file(ring_file_path(store.dir(), mac)),
                encode_ring_file(rings.at(mac).capacity, rings.at(mac).slots));
    }
    pool->drain();
  }
}

// An hour that closes while a flush writes its older copy: the flush must not mark the ring
// written, or the new hour would reach the file only by its own slot update.
TEST(LongTermStore, HourClosedDuringAFlushKeepsTheRingDirty) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  place_closed_hour(store, kMacA, hour(1, 3'600'000, 5));
  const std::uint64_t copied = store.rings.copy().at(kMacA).revision;
  // The hour close lands between the flush's copy and the end of its write.
  place_closed_hour(store, kMacA, hour(3'600'001, 7'200'000, 6));
  mark_ring_written(store, kMacA, copied);
  EXPECT_TRUE(store.rings.copy().at(kMacA).dirty);
  // The next flush writes both hours and clears the flag.
  ASSERT_TRUE(flush_traffic_storage(store));
  EXPECT_FALSE(store.rings.copy().at(kMacA).dirty);
  LongTermStore reloaded(dir.path(), 8760, 60);
  ASSERT_TRUE(load_long_term_rings(reloaded));
  EXPECT_EQ(reloaded.rings.copy().at(kMacA).slots.size(), 2u);
}

TEST(LongTermStore, FlushWritesAccumulatorsAndRemovesThemWhenGone) {
  test::TempDir dir;
  auto clock = std::make_shared<test::ManualClock>(1'765'645'500'123);
  LongTermStore store(dir.path(), 8760, 60, clock);
  const auto path = dir.path() / "accumulator.json";

  ASSERT_TRUE(flush_traffic_storage(store).has_value());
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing to save creates nothing";

  {
    std::lock_guard lock(store.accumulators.mutex);
    store.accumulators.value[kMacA] = new_device_stats_accumulator(5);
  }
  ASSERT_TRUE(flush_traffic_storage(store).has_value());
  auto saved = decode_accumulator_snapshot(test::read_file(path));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->saved_at_ms, 1'765'645'500'123u);
  ASSERT_EQ(saved->accumulators.size(), 1u);
  EXPECT_EQ(saved->accumulators[0].first, "00000000000a");

  {
    std::lock_guard lock(store.accumulators.mutex);
    store.accumulators.value.clear();
  }
  ASSERT_TRUE(save_accumulators(store).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LongTermStore, RingMigrationRewritesAsVersionFive) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  LongTermRing legacy;
  legacy.capacity = 3;
  legacy.dirty = true;
  legacy.slots = {{0, hour(10, 20)}, {2, hour(30, 40)}};
  {
    std::lock_guard lock(store.rings.mutex);
    store.rings.value[kMacA] = legacy;
  }
  migrate_ring_files_v4(store, {{kMacA, legacy}});
  EXPECT_EQ(test::read_file(ring_file_path(store.dir(), kMacA)), encode_ring_file(3, legacy.slots));
  std::lock_guard lock(store.rings.mutex);
  EXPECT_FALSE(store.rings.value.at(kMacA).dirty);
}

TEST(LongTermStore, RemovingADeviceForgetsItsHistory) {
  test::TempDir dir;
  LongTermStore store(dir.path(), 8760, 60);
  ASSERT_TRUE(persist_closed_hours(store, {place_closed_hour(store, kMacA, hour(1, 3'600'000))})
                  .has_value());
  store.absent_baselines.value[kMacA] = DeviceBaseline{};
  ASSERT_TRUE(remove_long_term_device(store, kMacA).has_value());
  EXPECT_FALSE(std::filesystem::exists(ring_file_path(store.dir(), kMacA)));
  EXPECT_TRUE(store.absent_baselines.copy().empty()) << "nothing waits for its return";
  EXPECT_TRUE(query_ring_range(store, kMacA, 0, ~0ull).empty());
  EXPECT_TRUE(remove_long_term_device(store, kMacA).has_value()) << "a missing file is fine";
}

}  // namespace
}  // namespace mp
