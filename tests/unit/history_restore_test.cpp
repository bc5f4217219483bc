/*
 * Checks how stored traffic history is loaded back into the device list at start-up, and how
 * devices that were away pick it up later. Each test writes ring files (finished hours) and an
 * accumulator snapshot (the hour in progress) into the fixture's history directory. It then runs
 * restore_traffic_history against a fresh DeviceManager and reads back devices, the store's maps
 * and captured log lines. Ring hours and the in-progress hour add up into a device's byte totals.
 * An accumulator with no device is parked in the store's absent baselines until
 * resume_returned_devices finds that device present and not being removed.
 */
#include "modules/traffic/history_restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::history::hour_ending;
using test::history::hour_in_progress;
using test::history::kHour;
using test::history::kNow;
using test::history::kPhone;
using test::history::kTen;
using test::history::kTv;

// The interface MAC handed to the device manager, so history stored under it belongs to the router
// itself; tests build the manager with exclude_router set to see it left out.
constexpr MacAddress kRouterItself{0x02, 0x00, 0x00, 0x00, 0x00, 0xfe};

// Writes one ring file named after the MAC's hex form. Records are placed by the slot key of their
// end time, so two records ending in the same slot leave only the later one in the list.
void write_ring(const fs::path& dir, const MacAddress& mac,
                const std::vector<HourlyRecord>& records) {
  std::map<std::uint64_t, HourlyRecord> slots;
  for (const auto& r : records) slots[ring_slot_key(r.ts_end_ms, kLongTermCapacity)] = r;
  write_file(dir / (mac_to_hex(mac) + ".ring"), encode_ring_file(kLongTermCapacity, slots));
}

// Adds a device manager to the history directory and store from HistoryDir; its bindings name only
// the phone, which is why a restored phone gets a hostname and no other device does.
struct Restored : test::history::HistoryDir {
  std::shared_ptr<DeviceManager> devices;

  explicit Restored(bool exclude_router = false) {
    auto bindings = std::make_shared<HostnameBindings>();
    bindings->names[kPhone] = "phone";
    InterfaceInfo info;
    info.mac = kRouterItself;
    devices = new_device_manager("lan0", info, {}, bindings, exclude_router);
  }
  // The snapshot is saved one minute before kNow, and that save time is what restored devices get
  // as last_sample_ms.
  void accumulators(std::vector<std::pair<std::string, DeviceStatsAccumulator>> pairs) {
    write_file(dir / "accumulator.json",
               encode_accumulator_snapshot({.saved_at_ms = kNow - 60'000, .accumulators = pairs}));
  }
  std::optional<Device> device(const MacAddress& mac) { return get_device(*devices, mac); }
};

TEST(HistoryRestore, RingFilesBecomeDevicesWithTheirTotals) {
  Restored r;
  write_ring(r.dir, kPhone,
             {hour_ending(kTen - kHour, 100, 0x0a000005), hour_ending(kTen, 200, 0)});
  r.accumulators({{mac_to_hex(kPhone), hour_in_progress(kTen + 1'000, 50)}});
  test::LogCapture logs;
  restore_traffic_history(*r.devices, r.store);

  const auto phone = r.device(kPhone);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->hostname, "phone");
  ASSERT_TRUE(phone->current_ipv4);
  EXPECT_EQ(*phone->current_ipv4, (Ipv4Address{10, 0, 0, 5}));
  // Only the first hour's nonzero address enters the history; the second hour's 0 adds nothing.
  EXPECT_EQ(phone->ipv4_history, std::vector<Ipv4Address>{(Ipv4Address{10, 0, 0, 5})});
  // 100 and 200 from the two ring hours plus 50 from the hour in progress give 350, and prev_bytes
  // is set to the same total.
  EXPECT_EQ(phone->bytes.wan_rx, 350u) << "two hours and the hour in progress";
  EXPECT_EQ(phone->prev_bytes.wan_rx, 350u);
  EXPECT_EQ(phone->bytes.lan_tx, 2u);
  EXPECT_EQ(phone->last_sample_ms, kNow - 60'000);
  EXPECT_EQ(phone->last_online_ts, kNow - 61'000);
  const auto lines = logs.lines();
  for (const char* line :
       {"[INFO  marrowtide_pellmoray::monitor] Restored 1 offline devices from ring files",
        "[INFO  marrowtide_pellmoray::monitor] Restored baseline for 1 devices from persistent "
        "storage"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST(HistoryRestore, AKnownDeviceKeepsItsAddressAndGetsTheRingsAsHistory) {
  Restored r;
  {
    std::lock_guard lock(r.devices->devices.mutex);
    Device& tv = r.devices->devices.value[kTv];
    tv.mac = kTv;
    tv.current_ipv4 = Ipv4Address{10, 0, 0, 7};
    tv.ipv4_history = {Ipv4Address{10, 0, 0, 7}};
    tv.last_online_ts = kNow;
  }
  write_ring(r.dir, kTv, {hour_ending(kTen, 40, 0x0a000009)});
  restore_traffic_history(*r.devices, r.store);
  const auto tv = r.device(kTv);
  ASSERT_TRUE(tv);
  EXPECT_EQ(*tv->current_ipv4, (Ipv4Address{10, 0, 0, 7}));
  // The ring's address is appended after the one the device already had, while current_ipv4 keeps
  // the live value.
  EXPECT_EQ(tv->ipv4_history, (std::vector<Ipv4Address>{{10, 0, 0, 7}, {10, 0, 0, 9}}));
  EXPECT_EQ(tv->bytes.wan_rx, 40u);
  EXPECT_EQ(tv->last_online_ts, kNow) << "a later last-online time stays";
}

TEST(HistoryRestore, TheRouterIsExcludedAndUnknownAccumulatorsChangeNothing) {
  Restored r(/*exclude_router=*/true);
  write_ring(r.dir, kRouterItself, {hour_ending(kTen, 200)});
  r.accumulators({{mac_to_hex(kTv), hour_in_progress(kTen + 1'000, 9)}});
  test::LogCapture logs;
  restore_traffic_history(*r.devices, r.store);
  // With exclude_router set, the router's ring creates no device.
  EXPECT_FALSE(r.device(kRouterItself));
  // An accumulator for a MAC with neither a device nor a ring creates no device here, and the
  // failed baseline restore is logged as a warning naming the MAC.
  EXPECT_FALSE(r.device(kTv));
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[WARN  marrowtide_pellmoray::monitor] Failed to restore baseline for device "
                      "[2, 0, 0, 0, 0, 2]: Device not found: [2, 0, 0, 0, 0, 2]"),
            lines.end());
}

// A MAC with history but no device at start (asleep through the restart, no ring file yet)
// keeps its hour in progress, and its baseline waits for its return; only the router that the
// options exclude loses its history in memory, its file left as it is. A device found by the
// start-up scan but with no ring yet keeps its hour.
TEST(HistoryRestore, AnAbsentDeviceKeepsItsHourAndTheExcludedRouterLosesIt) {
  Restored r(/*exclude_router=*/true);
  {
    std::lock_guard lock(r.devices->devices.mutex);
    // Only the MAC is set, so the TV is present with no ring and its totals come from its
    // accumulator alone (7).
    r.devices->devices.value[kTv].mac = kTv;
  }
  constexpr MacAddress kAsleep{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  write_ring(r.dir, kPhone, {hour_ending(kTen, 200)});
  write_ring(r.dir, kRouterItself, {hour_ending(kTen, 300)});
  r.accumulators({{mac_to_hex(kPhone), hour_in_progress(kTen + 1'000, 50)},
                  {mac_to_hex(kTv), hour_in_progress(kTen + 1'000, 7)},
                  {mac_to_hex(kAsleep), hour_in_progress(kTen + 1'000, 9)},
                  {mac_to_hex(kRouterItself), hour_in_progress(kTen + 1'000, 11)}});
  restore_traffic_history(*r.devices, r.store);

  std::vector<MacAddress> accumulators;
  // Collects the MACs left in each store map once restore is done.
  for (const auto& [mac, acc] : r.store.accumulators.copy()) accumulators.push_back(mac);
  std::vector<MacAddress> rings;
  for (const auto& [mac, ring] : r.store.rings.copy()) rings.push_back(mac);
  // The router's accumulator is dropped along with its ring, while the absent kAsleep keeps its
  // accumulator.
  EXPECT_EQ(accumulators, (std::vector<MacAddress>{kPhone, kTv, kAsleep}));
  EXPECT_EQ(rings, std::vector<MacAddress>{kPhone});
  // Exclusion only touches memory: the router's ring file stays on disk.
  EXPECT_TRUE(fs::exists(r.dir / (mac_to_hex(kRouterItself) + ".ring")));
  EXPECT_EQ(r.device(kTv)->bytes.wan_rx, 7u);
  EXPECT_FALSE(r.device(kAsleep));
  // The asleep MAC's hour (9 bytes) waits here for its return instead of being applied.
  const auto waiting = r.store.absent_baselines.copy();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.begin()->first, kAsleep);
  EXPECT_EQ(waiting.begin()->second.bytes.wan_rx, 9u);
}

// The device that was asleep comes back (the neighbour scan adds it with this run's bytes): its
// totals go on from its history and its hour in progress keeps the bytes of before the restart.
TEST(HistoryRestore, AnAbsentDeviceGoesOnFromItsHistoryWhenItComesBack) {
  Restored r;
  // The phone is in its first hour: it has no ring file yet.
  r.accumulators({{mac_to_hex(kPhone), hour_in_progress(kTen + 1'000, 9)}});
  restore_traffic_history(*r.devices, r.store);
  ASSERT_FALSE(r.device(kPhone));

  // An empty removal set and still no device for the phone, so the baseline stays waiting.
  resume_returned_devices(*r.devices, r.store, {});
  EXPECT_FALSE(r.device(kPhone)) << "still away";
  EXPECT_EQ(r.store.absent_baselines.copy().size(), 1u);
  {
    std::lock_guard lock(r.devices->devices.mutex);
    Device& phone = r.devices->devices.value[kPhone];
    phone.mac = kPhone;
    // Acts as the neighbour scan adding the phone with 4 bytes counted in this run.
    phone.bytes.wan_rx = phone.prev_bytes.wan_rx = 4;
    phone.last_online_ts = kNow;
  }
  // The phone is in the set passed as third argument, which the message calls a removal under way,
  // so its baseline is not applied yet.
  resume_returned_devices(*r.devices, r.store, {kPhone});
  EXPECT_EQ(r.device(kPhone)->bytes.wan_rx, 4u) << "a removal under way: passed over";

  test::LogCapture logs;
  resume_returned_devices(*r.devices, r.store, {});
  const auto phone = r.device(kPhone);
  // The 9 waiting bytes plus this run's 4 give 13, and prev_bytes moves by the same amount.
  EXPECT_EQ(phone->bytes.wan_rx, 13u);
  EXPECT_EQ(phone->prev_bytes.wan_rx, 13u) << "the rate of this run's interval stays";
  EXPECT_EQ(phone->last_online_ts, kNow);
  EXPECT_TRUE(r.store.absent_baselines.copy().empty());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[INFO  marrowtide_pellmoray::monitor] Device 02:00:00:00:00:01 is back: its "
                      "totals go on from its stored history"),
            lines.end());
  // The baseline was removed from absent_baselines on the first resume, so a second call adds
  // nothing.
  resume_returned_devices(*r.devices, r.store, {});
  EXPECT_EQ(r.device(kPhone)->bytes.wan_rx, 13u) << "once only";

  // The hour's next update recalibrates it against those totals: the 9 bytes counted before the
  // restart stay in it, and the bytes counted from now on add to them.
  DeviceStatsAccumulator acc = r.store.accumulators.copy().at(kPhone);
  DeviceTraffic traffic;
  traffic.bytes = phone->bytes;
  update_device_stats_accumulator(acc, kNow, traffic);
  // Against totals of 13, the hour still holds the 9 bytes from before the restart; adding 5 bytes
  // raises it to 14.
  EXPECT_EQ(hour_bytes(acc).wan_rx, 9u);
  traffic.bytes.wan_rx += 5;
  update_device_stats_accumulator(acc, kNow + 1'000, traffic);
  EXPECT_EQ(hour_bytes(acc).wan_rx, 14u);
}

}  // namespace
}  // namespace mp
