#include "modules/traffic/cycle/counter_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "ebpf/dataplane_records.hpp"
#include "support/fake_counter_table.hpp"
#include "support/log_capture.hpp"

namespace mp {
namespace counter_table_keeper_test {

using namespace std::chrono_literals;
using WarningClock = RepeatedWarningLog::Clock;

constexpr MacAddress kPhone{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress kLaptop{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr MacAddress kQuotaOnly{0x02, 0x00, 0x00, 0x00, 0x00, 0x03};  // a policy, no device
constexpr MacAddress kBeingRemoved{0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
constexpr MacAddress kGroup{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr MacAddress kStrangerA{0x06, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr MacAddress kStrangerB{0x06, 0x00, 0x00, 0x00, 0x00, 0x0b};
constexpr MacAddress kStrangerC{0x06, 0x00, 0x00, 0x00, 0x00, 0x0c};

TrafficCounters wan_tx(std::uint64_t bytes) {
  TrafficCounters counters{};
  counters.wan_tx_bytes = bytes;
  return counters;
}

// A keeper beside a table in memory; each pass reads the table as the cycle would.
struct Keeping {
  test::FakeCounterTable table;
  std::set<MacAddress> devices;
  std::set<MacAddress> hidden;
  Guarded<TrafficSnapshot> baselines;
  CounterTableKeeper keeper;
  WarningClock::time_point now = WarningClock::time_point{} + 1h;

  explicit Keeping(std::uint32_t capacity = WEMB_DEVICE_ENTRIES) { table.capacity = capacity; }

  std::optional<std::string> pass() {
    const TrafficSnapshot reading = table.entries;
    auto problem = keeper.keep(table.io(), reading, devices, hidden, baselines, now);
    now += 1s;
    return problem;
  }
  std::size_t deleted_of(const std::set<MacAddress>& group) const {
    return static_cast<std::size_t>(
        std::count_if(table.deleted.begin(), table.deleted.end(),
                      [&](const MacAddress& mac) { return group.contains(mac); }));
  }
};

std::size_t lines_with(const test::LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

TEST(CounterTableKeeper, GivesEachDeviceAndEachPolicyAnEntryOfItsOwn) {
  Keeping k;
  k.devices = {kPhone, kLaptop, kBeingRemoved};
  k.hidden = {kBeingRemoved};
  k.table.policies = {kQuotaOnly, kGroup};
  k.table.entries[kPhone] = wan_tx(500);

  EXPECT_EQ(k.pass(), std::nullopt);
  EXPECT_EQ(k.table.entries.at(kPhone).wan_tx_bytes, 500u)
      << "an entry that is there keeps its counts";
  ASSERT_TRUE(k.table.has(kLaptop));
  EXPECT_EQ(k.table.entries.at(kLaptop).wan_tx_bytes, 0u);
  EXPECT_TRUE(k.table.has(kQuotaOnly)) << "a MAC with a policy is counted though it is no device";
  EXPECT_FALSE(k.table.has(kGroup)) << "the kernel never counts a group MAC";
  EXPECT_FALSE(k.table.has(kBeingRemoved)) << "its removal deals with its entry";
  EXPECT_TRUE(k.table.deleted.empty());
}

// The table is full of MACs that are no device, some older than others; a device and a MAC
// with a policy have their entries, and a new device needs one. The oldest strangers make
// room for it and lose their baselines; the others, the device and the policy keep theirs.
TEST(CounterTableKeeper, MakesRoomInAFullTableByDeletingTheOldestStrangers) {
  test::LogCapture log;
  Keeping k(64);
  k.devices = {kLaptop};
  k.table.policies = {kQuotaOnly};
  k.table.entries[kLaptop] = wan_tx(7'000);
  k.table.entries[kQuotaOnly] = wan_tx(9'000);
  k.table.add_strangers(40);
  std::set<MacAddress> older;
  for (const auto& [mac, counters] : k.table.entries) {
    if (mac != kLaptop && mac != kQuotaOnly) older.insert(mac);
  }
  EXPECT_EQ(k.pass(), std::nullopt);
  k.table.fill_with_strangers();        // 22 more, seen one pass later
  k.baselines.value = k.table.entries;  // as the start-up reading leaves them
  const auto problem = k.pass();
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem,
            "the counter table is full: 62 of its 64 entries belong to MACs that are "
            "no device");
  EXPECT_TRUE(k.table.deleted.empty()) << "nothing is deleted while no device needs room";

  k.devices.insert(kPhone);
  EXPECT_EQ(k.pass(),
            "the counter table is full: 62 of its 64 entries belong to MACs that are "
            "no device");
  ASSERT_TRUE(k.table.has(kPhone));
  EXPECT_EQ(k.table.deleted.size(), 17u) << "the room needed and some to spare";
  EXPECT_EQ(k.deleted_of(older), 17u) << "the oldest strangers go first";
  for (const MacAddress& mac : k.table.deleted) EXPECT_FALSE(k.baselines.value.contains(mac));
  EXPECT_EQ(k.baselines.value.size(), 64u - 17u);
  EXPECT_EQ(k.table.entries.at(kLaptop).wan_tx_bytes, 7'000u);
  EXPECT_EQ(k.table.entries.at(kQuotaOnly).wan_tx_bytes, 9'000u);
  EXPECT_TRUE(k.baselines.value.contains(kLaptop));
  EXPECT_TRUE(k.baselines.value.contains(kQuotaOnly));
  EXPECT_EQ(lines_with(log,
                       "[WARN  marrowtide_pellmoray::monitor::traffic] The counter table is "
                       "full: 62 of its 64 entries belong to MACs that are no device"),
            1u)
      << "repeats within the window are counted, not logged";
}

// A guest that keeps forging MACs takes freed entries back at once: the keeper frees more
// in each round, until the devices are in or no stranger is left to delete.
TEST(CounterTableKeeper, AGuestTakingFreedEntriesBackStillLeavesADeviceItsEntry) {
  struct Row {
    const char* name;
    std::size_t taken_back;
    bool device_counted;
    const char* problem;
  };
  const Row rows[] = {
      {"no guest", 0, true,
       "the counter table is full: 64 of its 64 entries belong to MACs that are no device"},
      {"the first round's room taken back", 17, true,
       "the counter table is full: 64 of its 64 entries belong to MACs that are no device"},
      {"all but one of two rounds' room taken back", 17 + 34 - 1, true,
       "the counter table is full: 64 of its 64 entries belong to MACs that are no device"},
      {"every freed entry taken back", 10'000, false,
       "the counter table is full: 64 of its 64 entries belong to MACs that are no device; "
       "devices without an entry for want of room: 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keeping k(64);
    k.table.fill_with_strangers();
    k.pass();
    k.table.taken_back = row.taken_back;
    k.devices = {kPhone};
    EXPECT_EQ(k.pass(), row.problem);
    EXPECT_EQ(k.table.has(kPhone), row.device_counted);
    EXPECT_LE(k.table.entries.size(), 64u);
  }
}

// A stranger keeps its entry for the grace period: time for the device table to learn a
// device the kernel counted first. One that becomes a device or gets a policy meanwhile keeps
// it for good.
TEST(CounterTableKeeper, DeletesAStrangerOnceItsGracePeriodHasPassed) {
  Keeping k;
  for (const MacAddress& mac : {kStrangerA, kStrangerB, kStrangerC}) {
    k.table.entries[mac] = wan_tx(5'000);
    k.baselines.value[mac] = wan_tx(5'000);
  }
  for (std::uint64_t pass = 1; pass <= kStrangerGraceCycles; ++pass) {
    if (pass == 30) k.devices.insert(kStrangerB);
    if (pass == 60) k.table.policies.insert(kStrangerC);
    EXPECT_EQ(k.pass(), std::nullopt);
  }
  EXPECT_TRUE(k.table.has(kStrangerA)) << "kept for " << kStrangerGraceCycles << " passes";
  k.pass();
  EXPECT_FALSE(k.table.has(kStrangerA));
  EXPECT_FALSE(k.baselines.value.contains(kStrangerA));
  EXPECT_TRUE(k.table.has(kStrangerB));
  EXPECT_TRUE(k.table.has(kStrangerC));
  EXPECT_TRUE(k.baselines.value.contains(kStrangerB));
  EXPECT_TRUE(k.baselines.value.contains(kStrangerC));

  // Back under the same MAC, it starts a grace period of its own.
  k.table.entries[kStrangerA] = wan_tx(60);
  for (std::uint64_t pass = 1; pass <= kStrangerGraceCycles; ++pass) k.pass();
  EXPECT_TRUE(k.table.has(kStrangerA));
  k.pass();
  EXPECT_FALSE(k.table.has(kStrangerA));
}

// Without the policy maps a MAC with a quota cannot be told from a stranger: nothing is
// deleted, devices still get entries where there is room, and the failure is logged once
// for its run.
TEST(CounterTableKeeper, WithoutThePoliciesNoEntryIsDeleted) {
  test::LogCapture log;
  Keeping k(64);
  k.table.fill_with_strangers();
  k.table.policies_unreadable = true;
  k.devices = {kPhone};
  for (std::uint64_t pass = 1; pass <= kStrangerGraceCycles + 5; ++pass) {
    EXPECT_EQ(k.pass(),
              "the counter table is full: 64 of its 64 entries belong to MACs that are no device; "
              "devices without an entry for want of room: 1");
  }
  EXPECT_TRUE(k.table.deleted.empty());
  EXPECT_FALSE(k.table.has(kPhone));
  const std::string failure =
      "Failed to read the policy maps for the counter table: look up a key of map "
      "WEMB_QUOTA_LIM: Bad file descriptor";
  EXPECT_EQ(lines_with(log, "[ERROR marrowtide_pellmoray::monitor::traffic] " + failure), 2u)
      << "the first failure and the count at the tenth";
  EXPECT_EQ(lines_with(log, failure + " (10 failures in a row)"), 1u);

  k.table.policies_unreadable = false;
  k.pass();
  EXPECT_TRUE(k.table.has(kPhone));
  EXPECT_EQ(lines_with(log, "The counter table is kept again after 95 failed attempts"), 1u);
}

// The warning of a full table is logged at its first pass, repeats are counted and the count is
// logged when its window has passed; health's reason lasts as long as the table is full.
TEST(CounterTableKeeper, ReportsAFullTableWhileItLastsCountingTheRepeats) {
  test::LogCapture log;
  Keeping k(64);
  k.table.fill_with_strangers();
  for (int second = 0; second < 10; ++second) EXPECT_TRUE(k.pass());
  const std::string warning =
      "[WARN  marrowtide_pellmoray::monitor::traffic] The counter table is full: 64 of its 64 "
      "entries belong to MACs that are no device";
  EXPECT_EQ(lines_with(log, warning), 1u);
  EXPECT_TRUE(k.pass());
  EXPECT_EQ(lines_with(log,
                       "[WARN  marrowtide_pellmoray::monitor::traffic] The counter table is "
                       "full (9 more in the last 10 s)"),
            1u);
  EXPECT_EQ(lines_with(log, warning), 2u) << "a new window opens with the line in full";

  k.table.entries.erase(k.table.entries.begin());
  EXPECT_EQ(k.pass(), std::nullopt);
}

}  // namespace counter_table_keeper_test
}  // namespace mp
