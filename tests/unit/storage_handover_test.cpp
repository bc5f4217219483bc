#include "modules/traffic/cycle/storage_handover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>

#include <asio/post.hpp>

#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "runtime/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

const MacAddress kHandoverMac{0x02, 0, 0, 0, 0, 0x42};

HourlyRecord handover_hour(std::uint64_t end_ms) {
  HourlyRecord r;
  r.ts_start_ms = end_ms - 3'600'000;
  r.ts_end_ms = end_ms;
  r.wan_rx_bytes = 9;
  return r;
}

std::size_t lines_containing(const test::LogCapture& logs, const std::string& text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

// Cycles hand their writes over while the lane is busy: the writes wait, the ones owed by
// several cycles run as one job, and work queued after them (the stop's flush) finds every one
// of them on disk.
TEST(StorageHandover, WritesWaitInOrderAndTheStopComesAfterThem) {
  test::TempDir dir;
  auto store = std::make_shared<LongTermStore>(dir.path(), 8760, 600);
  auto handover = std::make_shared<StorageHandover>(store);
  BlockingPool lane(1);
  test::LogCapture logs;

  std::promise<void> gate;
  asio::post(lane.executor(), [open = gate.get_future().share()] { open.wait(); });

  // The cycle that closes the hour, then one that only owes a checkpoint.
  {
    std::lock_guard lock(store->accumulators.mutex);
    store->accumulators.value[kHandoverMac] = new_device_stats_accumulator(7'200'000);
    queue_closed_hours(*store, {place_closed_hour(*store, kHandoverMac, handover_hour(7'200'000))});
  }
  hand_over_storage(handover, {.hours_closed = true, .checkpoint = true, .after_hour = true}, lane);
  hand_over_storage(handover, {.checkpoint = true}, lane);
  hand_over_storage(handover, {}, lane);  // owes nothing

  const auto ring_path = ring_file_path(store->dir(), kHandoverMac);
  const auto checkpoint_path = store->dir() / kAccumulatorFileName;
  EXPECT_FALSE(fs::exists(ring_path)) << "written on the cycle's thread";

  std::promise<std::pair<bool, bool>> seen_by_stop;
  asio::post(lane.executor(), [&] {
    seen_by_stop.set_value({fs::exists(ring_path), fs::exists(checkpoint_path)});
  });
  gate.set_value();
  const auto [ring_written, checkpoint_written] = seen_by_stop.get_future().get();
  EXPECT_TRUE(ring_written);
  EXPECT_TRUE(checkpoint_written);
  EXPECT_EQ(test::read_file(ring_path), encode_ring_file(8760, {{2, handover_hour(7'200'000)}}));
  EXPECT_EQ(lines_containing(logs, "Saved 1 accumulator(s)"), 1u)
      << "the waiting checkpoints run once";
  EXPECT_EQ(lines_containing(logs, "Immediately persisted slot"), 1u);
  lane.drain();
}

// A job that has started takes what was owed then; what is owed after needs a job of its own.
TEST(StorageHandover, WritesOwedDuringAJobGetTheirOwn) {
  test::TempDir dir;
  auto store = std::make_shared<LongTermStore>(dir.path(), 8760, 600);
  {
    std::lock_guard lock(store->accumulators.mutex);
    store->accumulators.value[kHandoverMac] = new_device_stats_accumulator(1);
  }
  auto handover = std::make_shared<StorageHandover>(store);
  BlockingPool lane(1);
  test::LogCapture logs;

  hand_over_storage(handover, {.checkpoint = true}, lane);
  std::promise<void> first_done;
  asio::post(lane.executor(), [&] { first_done.set_value(); });
  first_done.get_future().wait();
  hand_over_storage(handover, {.checkpoint = true}, lane);
  std::promise<void> second_done;
  asio::post(lane.executor(), [&] { second_done.set_value(); });
  second_done.get_future().wait();
  EXPECT_EQ(lines_containing(logs, "Saved 1 accumulator(s)"), 2u);
  lane.drain();
}

}  // namespace
}  // namespace mp
