#include "modules/traffic/cycle/counter_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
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
constexpr MacAddress kTablet{0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
constexpr MacAddress kConsole{0x02, 0x00, 0x00, 0x00, 0x00, 0x06};
constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x08};
constexpr MacAddress kGroup{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr MacAddress kStrangerA{0x06, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr MacAddress kStrangerB{0x06, 0x00, 0x00, 0x00, 0x00, 0x0b};
constexpr MacAddress kStrangerC{0x06, 0x00, 0x00, 0x00, 0x00, 0x0c};
constexpr MacAddress kFirstForged{0x02, 0xff, 0x00, 0x00, 0x00, 0x00};  // the fake guest's first

TrafficCounters wan_tx(std::uint64_t bytes) {
  TrafficCounters counters{};
  counters.wan_tx_bytes = bytes;
  return counters;
}

// A keeper beside a table in memory; each pass reads the table as the cycle would.
struct Keeping {
  test::FakeCounterTable table;
  std::set<MacAddress> devices;
  std::set<MacAddress> online;
  std::set<MacAddress> hidden;
  Guarded<TrafficSnapshot> baselines;
  CounterTableKeeper keeper;
  WarningClock::time_point now = WarningClock::time_point{} + 1h;

  explicit Keeping(std::uint32_t capacity = WEMB_DEVICE_ENTRIES) { table.capacity = capacity; }

  std::optional<std::string> pass() {
    const TrafficSnapshot reading = table.entries;
    auto problem =
        keeper.keep(table.io(), reading, {devices, online, hidden}, baselines, now).problem;
    now += 1s;
    return problem;
  }
  // The device's counters move: the kernel counted some of its traffic.
  void move(const MacAddress& mac) { table.entries.at(mac).wan_tx_bytes += 100; }
  // An apply's claim for `claimants`, between two passes; the apply then writes their policies.
  PolicyClaim claim(const std::set<MacAddress>& claimants) {
    auto claimed = keeper.claim_for_policies(table.io(), {devices, online, hidden}, claimants, now);
    table.policies.insert(claimants.begin(), claimants.end());
    return claimed;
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
  EXPECT_EQ(k.table.deleted.size(), 1u) << "the room needed";
  EXPECT_EQ(k.deleted_of(older), 1u) << "the oldest strangers go first";
  for (const MacAddress& mac : k.table.deleted) EXPECT_FALSE(k.baselines.value.contains(mac));
  EXPECT_EQ(k.baselines.value.size(), 64u - 1u);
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

// A guest that keeps forging MACs takes freed entries back at once: the keeper deletes one
// stranger after another, reading the table again for the guest's new MACs once the strangers
// it knew are gone, until the device is in, it has deleted twice as many entries as the table
// holds, or the guest has won 256 freed entries in a row (each further delete would only swap one
// of its MACs for another).
TEST(CounterTableKeeper, AGuestTakingFreedEntriesBackStillLeavesADeviceItsEntry) {
  struct Row {
    const char* name;
    std::uint32_t capacity;
    std::size_t taken_back;
    bool device_counted;
    std::size_t deletes;
    std::size_t reads;
    const char* problem;
  };
  const char* const full =
      "the counter table is full: 64 of its 64 entries belong to MACs that are no device";
  const Row rows[] = {
      {"no guest", 64, 0, true, 1, 0, full},
      {"17 freed entries taken back", 64, 17, true, 18, 0, full},
      {"all but one of the strangers' entries taken back", 64, 63, true, 64, 0, full},
      {"more than the strangers first seen: the table is read again", 64, 64 + 6, true, 71, 1,
       full},
      {"every freed entry taken back", 64, 10'000, false, 128, 1,
       "the counter table is full: 64 of its 64 entries belong to MACs that are no device; "
       "devices without an entry for want of room: 1"},
      {"every freed entry of a larger table taken back", 1'024, 100'000, false, 256, 0,
       "the counter table is full: 1024 of its 1024 entries belong to MACs that are no device; "
       "devices without an entry for want of room: 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keeping k(row.capacity);
    k.table.fill_with_strangers();
    k.pass();
    k.table.taken_back = row.taken_back;
    k.table.reads = 0;
    k.devices = {kPhone};
    k.online = {kPhone};
    EXPECT_EQ(k.pass(), row.problem);
    EXPECT_EQ(k.table.has(kPhone), row.device_counted);
    EXPECT_EQ(k.table.deleted.size(), row.deletes);
    EXPECT_EQ(k.table.reads, row.reads);
    EXPECT_LE(k.table.entries.size(), row.capacity);
  }
}

// A guest forging MACs as fast as the kernel takes them fills every entry freed before the
// table's next call, unless that call is the create right after the delete. Whoever claims,
// each delete gives its entry to a claimant with the very next call: every claimant is in, at
// the cost of one stranger each.
TEST(CounterTableKeeper, UnderASprayEachDeleteGivesItsEntryToAClaimantAtOnce) {
  struct Row {
    const char* name;
    std::function<void(Keeping&, const std::set<MacAddress>&)> claim;
  };
  const Row rows[] = {
      {"an apply's claim for eight MACs",
       [](Keeping& k, const std::set<MacAddress>& macs) {
         EXPECT_TRUE(k.claim(macs).left.empty());
       }},
      {"a pass for eight MACs with a policy",
       [](Keeping& k, const std::set<MacAddress>& macs) {
         k.table.policies = macs;
         k.pass();
       }},
      {"a pass for eight online devices",
       [](Keeping& k, const std::set<MacAddress>& macs) {
         k.devices = k.online = macs;
         k.pass();
       }},
      {"a pass for eight devices offline",
       [](Keeping& k, const std::set<MacAddress>& macs) {
         k.devices = macs;
         k.pass();
       }},
  };
  std::set<MacAddress> eight;
  for (std::uint8_t n = 1; n <= 8; ++n) eight.insert({0x02, 0x00, 0x00, 0x00, 0x01, n});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keeping k(64);
    k.table.fill_with_strangers();
    k.pass();
    k.table.spray = true;
    row.claim(k, eight);
    for (const MacAddress& mac : eight) EXPECT_TRUE(k.table.has(mac)) << format_mac(mac);
    EXPECT_EQ(k.table.deleted.size(), 8u);
    EXPECT_EQ(k.table.entries.size(), 64u);
  }
}

// A guest that wins every freed entry: once the few strangers and the table's new readings are
// used up, taking the entries of devices would only hand them to the guest as well. Without such
// a guest a device still gives its entry to a MAC given a policy.
TEST(CounterTableKeeper, DevicesKeepTheirEntriesFromAClaimAGuestWinsEveryTime) {
  struct Row {
    const char* name;
    std::size_t strangers;
    std::size_t taken_back;
    std::size_t devices_deleted;
    bool claimant_in;
  };
  const Row rows[] = {
      {"no guest: the device counts stood still longest gives its entry", 0, 0, 1, true},
      {"every freed entry taken back", 4, 100'000, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Keeping k(64);
    k.table.add_strangers(row.strangers);
    for (std::uint8_t n = 0; k.table.entries.size() < 64; ++n) {
      const MacAddress device{0x02, 0x00, 0x00, 0x00, 0x02, n};
      k.devices.insert(device);
      k.table.entries[device] = wan_tx(100);
    }
    k.pass();
    k.table.taken_back = row.taken_back;
    const auto claimed = k.claim({kQuotaOnly});
    EXPECT_EQ(k.deleted_of(k.devices), row.devices_deleted);
    EXPECT_EQ(k.table.has(kQuotaOnly), row.claimant_in);
    EXPECT_EQ(claimed.left.empty(), row.claimant_in);
  }
}

// Four devices fill a table of four entries and two passes see them; the counts of all but
// the laptop move in between, so the laptop's have stood still longest.
void fill_with_four_devices(Keeping& k) {
  k.devices = {kPhone, kLaptop, kTablet, kConsole};
  for (const MacAddress& mac : k.devices) k.table.entries[mac] = wan_tx(100);
  k.pass();
  for (const MacAddress& mac : {kPhone, kTablet, kConsole}) k.move(mac);
  k.pass();
}

// Who takes an entry of a full table, and from whom: a MAC with a policy from any device, an
// online device from a device whose counts stand still, an offline device from nobody; a
// stranger's entry goes before a device's, and a policy's entry never goes.
TEST(CounterTableKeeper, WhoGivesAnEntryBackToWhom) {
  const std::string waits =
      "the counter table is full: 0 of its 4 entries belong to MACs that are no device; "
      "devices without an entry for want of room: 1";
  struct Row {
    const char* name;
    std::function<void(Keeping&)> before;
    std::set<MacAddress> given_back;
    std::set<MacAddress> with_entry;
    std::set<MacAddress> without_entry;
    std::optional<std::string> problem;
  };
  const Row rows[] = {
      {"an online device takes the entry of the device whose counts stood still longest",
       [](Keeping& k) {
         fill_with_four_devices(k);
         k.devices.insert(kNewcomer);
         k.online = {kNewcomer};
       },
       {kLaptop},
       {kNewcomer, kPhone, kTablet, kConsole},
       {kLaptop},
       std::nullopt},
      {"an online device waits while every device's counts move",
       [](Keeping& k) {
         fill_with_four_devices(k);
         for (const MacAddress& mac : {kPhone, kLaptop, kTablet, kConsole}) k.move(mac);
         k.devices.insert(kNewcomer);
         k.online = {kNewcomer};
       },
       {},
       {kPhone, kLaptop, kTablet, kConsole},
       {kNewcomer},
       waits},
      {"an online device takes no entry of a MAC with a policy, still or not",
       [](Keeping& k) {
         fill_with_four_devices(k);
         k.table.policies = {kPhone, kLaptop, kTablet, kConsole};
         k.devices.insert(kNewcomer);
         k.online = {kNewcomer};
       },
       {},
       {kPhone, kLaptop, kTablet, kConsole},
       {kNewcomer},
       waits},
      {"a MAC with a policy takes the entry of a device whose counts move when none stands still",
       [](Keeping& k) {
         fill_with_four_devices(k);
         for (const MacAddress& mac : {kPhone, kLaptop, kTablet, kConsole}) k.move(mac);
         k.table.policies = {kQuotaOnly};
       },
       {kPhone},
       {kQuotaOnly, kLaptop, kTablet, kConsole},
       {kPhone},
       std::nullopt},
      {"a stranger's entry goes before a device's",
       [](Keeping& k) {
         k.devices = {kPhone, kLaptop, kTablet};
         for (const MacAddress& mac : k.devices) k.table.entries[mac] = wan_tx(100);
         k.table.entries[kStrangerA] = wan_tx(60);
         k.pass();
         k.pass();
         k.devices.insert(kNewcomer);
         k.online = {kNewcomer};
       },
       {kStrangerA},
       {kNewcomer, kPhone, kLaptop, kTablet},
       {kStrangerA},
       "the counter table is full: 1 of its 4 entries belong to MACs that are no device"},
      {"a stranger that came after the reading goes before a device's entry",
       [](Keeping& k) {
         k.devices = {kPhone, kLaptop, kTablet};
         for (const MacAddress& mac : k.devices) k.table.entries[mac] = wan_tx(100);
         k.pass();
         k.pass();
         k.devices.insert(kNewcomer);
         k.online = {kNewcomer};
         k.table.spray = true;  // fills the room the reading shows before the pass can use it
       },
       {kFirstForged},
       {kNewcomer, kPhone, kLaptop, kTablet},
       {},
       std::nullopt},
      {"an offline device takes no device's entry and is not reported waiting",
       [](Keeping& k) {
         fill_with_four_devices(k);
         k.devices.insert(kNewcomer);
       },
       {},
       {kPhone, kLaptop, kTablet, kConsole},
       {kNewcomer},
       std::nullopt},
      {"an online device that gives its entry back waits for another",
       [](Keeping& k) {
         fill_with_four_devices(k);
         k.devices.insert(kNewcomer);
         k.online = {kNewcomer, kLaptop};
       },
       {kLaptop},
       {kNewcomer, kPhone, kTablet, kConsole},
       {kLaptop},
       waits},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keeping k(4);
    row.before(k);
    k.table.deleted.clear();
    k.baselines.value = k.table.entries;
    EXPECT_EQ(k.pass(), row.problem);
    EXPECT_EQ(std::set<MacAddress>(k.table.deleted.begin(), k.table.deleted.end()), row.given_back);
    for (const MacAddress& mac : row.with_entry) EXPECT_TRUE(k.table.has(mac)) << format_mac(mac);
    for (const MacAddress& mac : row.without_entry) {
      EXPECT_FALSE(k.table.has(mac)) << format_mac(mac);
      EXPECT_FALSE(k.baselines.value.contains(mac)) << "its baseline goes with its entry";
    }
  }
}

// A claim for a MAC given a policy takes room at once as a pass would, the strangers seen
// longest first, and leaves the baselines for the cycle to settle.
TEST(CounterTableKeeper, AClaimForAPolicyTakesTheEntriesOfTheOldestStrangersFirst) {
  Keeping k(64);
  k.devices = {kLaptop};
  k.table.entries[kLaptop] = wan_tx(7'000);
  k.table.add_strangers(40);
  std::set<MacAddress> older;
  for (const auto& [mac, counters] : k.table.entries) {
    if (mac != kLaptop) older.insert(mac);
  }
  k.pass();
  k.pass();
  k.table.fill_with_strangers();  // 23 more, seen by no pass yet
  k.baselines.value = k.table.entries;

  const PolicyClaim claimed = k.claim({kQuotaOnly});
  EXPECT_TRUE(claimed.left.empty());
  EXPECT_TRUE(k.table.has(kQuotaOnly));
  EXPECT_EQ(k.table.deleted.size(), 1u) << "the room needed";
  EXPECT_EQ(k.deleted_of(older), 1u) << "the oldest strangers go first";
  ASSERT_EQ(claimed.deleted.size(), 1u);
  for (const ClaimedEntry& entry : claimed.deleted) {
    EXPECT_TRUE(older.contains(entry.mac));
    EXPECT_EQ(entry.last.lan_tx_bytes, 60u) << "its counts at the delete";
  }
  EXPECT_EQ(k.baselines.value.size(), 64u) << "the cycle settles the baselines";
  EXPECT_EQ(k.table.entries.at(kLaptop).wan_tx_bytes, 7'000u);
}

// Whose entry a claim for MACs given a policy takes in a full table, and when it finds none:
// a stranger's, then a device's whose counts stood still longest, then one whose counts move;
// never a claimant's own, a policy's or that of a device being removed. Without the policy
// maps nothing is deleted. With room, the table is not even read.
TEST(CounterTableKeeper, WhoGivesAnEntryToAClaimForAPolicy) {
  struct Row {
    const char* name;
    std::function<void(Keeping&)> before;
    std::set<MacAddress> claimants;
    std::set<MacAddress> given_back;
    std::set<MacAddress> left;
  };
  const Row rows[] = {
      {"room in the table: made at once",
       [](Keeping& k) {
         k.devices = {kPhone};
         k.table.entries[kPhone] = wan_tx(100);
       },
       {kQuotaOnly},
       {},
       {}},
      {"the device whose counts stood still longest",
       fill_with_four_devices,
       {kQuotaOnly},
       {kLaptop},
       {}},
      {"a device whose counts move when none stands still",
       [](Keeping& k) {
         fill_with_four_devices(k);
         for (const MacAddress& mac : {kPhone, kLaptop, kTablet, kConsole}) k.move(mac);
         k.pass();
       },
       {kQuotaOnly},
       {kPhone},
       {}},
      {"a stranger's entry before a device's",
       [](Keeping& k) {
         k.devices = {kPhone, kLaptop, kTablet};
         for (const MacAddress& mac : k.devices) k.table.entries[mac] = wan_tx(100);
         k.pass();
         k.table.entries[kStrangerA] = wan_tx(60);  // seen by no pass yet
       },
       {kQuotaOnly},
       {kStrangerA},
       {}},
      {"no claimant gives its entry to another, nor a MAC with a policy",
       [](Keeping& k) {
         k.devices = {kPhone, kLaptop};
         k.table.policies = {kQuotaOnly};
         for (const MacAddress& mac : {kPhone, kLaptop, kQuotaOnly, kStrangerA}) {
           k.table.entries[mac] = wan_tx(100);
         }
         k.pass();
         k.pass();
       },
       {kStrangerA, kPhone, kNewcomer},
       {kLaptop},
       {}},
      {"only MACs with a policy and a device being removed: none to take",
       [](Keeping& k) {
         k.devices = {kBeingRemoved};
         k.hidden = {kBeingRemoved};
         k.table.policies = {kQuotaOnly, kTablet, kConsole};
         for (const MacAddress& mac : {kQuotaOnly, kTablet, kConsole, kBeingRemoved}) {
           k.table.entries[mac] = wan_tx(100);
         }
       },
       {kNewcomer},
       {},
       {kNewcomer}},
      {"without the policy maps nothing is deleted",
       [](Keeping& k) {
         fill_with_four_devices(k);
         k.table.policies_unreadable = true;
       },
       {kNewcomer},
       {},
       {kNewcomer}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keeping k(4);
    row.before(k);
    k.table.deleted.clear();
    k.table.reads = 0;
    const PolicyClaim claimed = k.claim(row.claimants);
    EXPECT_EQ(std::set<MacAddress>(k.table.deleted.begin(), k.table.deleted.end()), row.given_back);
    std::set<MacAddress> reported;
    for (const ClaimedEntry& entry : claimed.deleted) reported.insert(entry.mac);
    EXPECT_EQ(reported, row.given_back);
    EXPECT_EQ(std::set<MacAddress>(claimed.left.begin(), claimed.left.end()), row.left);
    for (const MacAddress& mac : row.claimants) {
      EXPECT_EQ(k.table.has(mac), !row.left.contains(mac)) << format_mac(mac);
    }
    EXPECT_LE(k.table.entries.size(), 4u);
    EXPECT_EQ(k.table.reads, row.left.empty() && row.given_back.empty() ? 0u : 1u);
  }
}

// An apply whose claim finds no entry to take answers with its MAC uncounted: the claim logs the
// MAC as a warning, repeats counted, and gives health a reason naming it; the passes name it
// too for as long as it waits, and stop once it has its entry.
TEST(CounterTableKeeper, AMacGivenAPolicyWithoutAnEntryIsNamed) {
  test::LogCapture log;
  Keeping k(4);
  k.devices = {kBeingRemoved};
  k.hidden = {kBeingRemoved};
  k.table.policies = {kQuotaOnly, kTablet, kConsole};
  for (const MacAddress& mac : {kQuotaOnly, kTablet, kConsole, kBeingRemoved}) {
    k.table.entries[mac] = wan_tx(100);
  }
  const std::string line =
      "[WARN  marrowtide_pellmoray::monitor::traffic] The counter table is full: MACs given a "
      "policy without an entry: 02:00:00:00:00:08";

  PolicyClaim claimed = k.claim({kNewcomer});
  EXPECT_EQ(claimed.left, std::vector<MacAddress>{kNewcomer});
  EXPECT_EQ(claimed.problem,
            "the counter table is full: MACs given a policy without an entry: 02:00:00:00:00:08");
  EXPECT_EQ(lines_with(log, line), 1u);
  k.now += 1s;
  claimed = k.claim({kNewcomer});
  EXPECT_EQ(claimed.left, std::vector<MacAddress>{kNewcomer});
  EXPECT_EQ(lines_with(log, line), 1u) << "a repeat is counted";

  EXPECT_EQ(k.pass(),
            "the counter table is full: 0 of its 4 entries belong to MACs that are no device; "
            "devices without an entry for want of room: 1; MACs given a policy without an entry: "
            "02:00:00:00:00:08");
  k.now += 10s;
  k.pass();
  EXPECT_EQ(lines_with(log, line + " (1 more in the last 10 s)"), 1u);

  k.table.policies.erase(kConsole);  // its entry is a stranger's now
  EXPECT_EQ(k.pass(),
            "the counter table is full: 1 of its 4 entries belong to MACs that are no device");
  EXPECT_TRUE(k.table.has(kNewcomer));
}

// More online devices than entries, none sending: they take turns, each taking the entry whose
// counts have stood still longest, and an entry made in one pass is never taken in the next.
TEST(CounterTableKeeper, MoreOnlineDevicesThanEntriesTakeTurns) {
  Keeping k(4);
  k.devices = {kPhone, kLaptop, kTablet, kConsole, kNewcomer};
  k.online = k.devices;
  k.pass();
  k.pass();
  ASSERT_EQ(k.table.entries.size(), 4u);
  std::optional<MacAddress> made_last;
  std::set<MacAddress> had_a_turn;
  for (int turn = 0; turn < 10; ++turn) {
    SCOPED_TRACE(turn);
    MacAddress waiting{};
    for (const MacAddress& mac : k.devices) {
      if (!k.table.has(mac)) waiting = mac;
    }
    k.table.deleted.clear();
    EXPECT_EQ(k.pass(),
              "the counter table is full: 0 of its 4 entries belong to MACs that are no device; "
              "devices without an entry for want of room: 1");
    EXPECT_TRUE(k.table.has(waiting));
    ASSERT_EQ(k.table.deleted.size(), 1u);
    if (made_last) {
      EXPECT_NE(k.table.deleted[0], *made_last);
    }
    made_last = waiting;
    had_a_turn.insert(waiting);
  }
  EXPECT_EQ(had_a_turn, k.devices) << "every device waits its turn, none for good";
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
  k.online = {kPhone};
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
