#include "modules/traffic/cycle/shared_counter_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "ebpf/dataplane_records.hpp"
#include "support/eventually.hpp"
#include "support/fake_counter_table.hpp"
#include "support/lock_waiters.hpp"

namespace mp {
namespace shared_counter_table_test {

using namespace std::chrono_literals;

constexpr MacAddress kStranger{0x06, 0x00, 0x00, 0x00, 0x00, 0x0a};

// A MAC that is no device has stayed a stranger for its whole grace period, so the next pass
// deletes its entry, when an apply gives it a blocking quota: the apply reads its WAN total
// and writes the threshold on it while its claim holds the keeper off. A pass that comes
// meanwhile waits, then finds the policy and keeps the entry, whose total the threshold rests
// on.
TEST(SharedCounterTable, APassWaitsForAClaimToWriteItsPolicy) {
  test::FakeCounterTable table;
  table.entries[kStranger] = TrafficCounters{0, 0, 90'000, 10'000};
  SharedCounterTable shared(table.io(), [] { return KnownDevices{}; });
  Guarded<TrafficSnapshot> baselines;
  auto now = RepeatedWarningLog::Clock::time_point{} + 1h;
  for (std::uint64_t pass = 1; pass <= kStrangerGraceCycles; ++pass) {
    shared.keep(table.entries, {}, baselines, now += 1s);
  }
  ASSERT_TRUE(table.has(kStranger)) << "kept for its grace period";

  auto hold = shared.claim({kStranger});
  ASSERT_TRUE(hold.owns_lock());
  const TrafficSnapshot reading = table.entries;
  std::thread cycle([&] { shared.keep(reading, {}, baselines, now += 1s); });
  EXPECT_TRUE(test::eventually([&] { return testing::threads_waiting_on(*hold.mutex()) == 1; }))
      << "the pass did not wait for the claim";
  const std::uint64_t base =
      table.entries.at(kStranger).wan_tx_bytes + table.entries.at(kStranger).wan_rx_bytes;
  table.policies.insert(kStranger);  // the threshold: base + the quota's limit
  hold.unlock();
  cycle.join();
  ASSERT_TRUE(table.has(kStranger)) << "its entry went after its threshold was taken from it";
  EXPECT_EQ(table.entries.at(kStranger).wan_tx_bytes + table.entries.at(kStranger).wan_rx_bytes,
            base);
  EXPECT_TRUE(table.deleted.empty());
}

// A claim that leaves a MAC without an entry gives health its reason before the apply answers,
// and each pass then gives its own.
TEST(SharedCounterTable, AClaimLeavingAMacWithoutAnEntryGivesHealthItsReasonAtOnce) {
  constexpr MacAddress kWithPolicy{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  constexpr MacAddress kNewcomer{0x02, 0x00, 0x00, 0x00, 0x00, 0x08};
  test::FakeCounterTable table;
  table.capacity = 1;
  table.policies = {kWithPolicy};
  table.entries[kWithPolicy] = TrafficCounters{};
  auto problem = make_shared_guarded<std::optional<std::string>>();
  SharedCounterTable shared(
      table.io(), [] { return KnownDevices{}; }, problem);

  auto hold = shared.claim({kNewcomer});
  EXPECT_EQ(problem->copy(),
            "the counter table is full: MACs given a policy without an entry: 02:00:00:00:00:08");
  table.policies.insert(kNewcomer);
  hold.unlock();

  Guarded<TrafficSnapshot> baselines;
  const auto now = RepeatedWarningLog::Clock::time_point{} + 1h;
  table.policies.erase(kWithPolicy);  // its entry may go to the newcomer
  const auto pass = shared.keep(table.entries, {}, baselines, now);
  EXPECT_TRUE(table.has(kNewcomer));
  EXPECT_EQ(problem->copy(), pass.problem);
  EXPECT_EQ(problem->copy(),
            "the counter table is full: 1 of its 1 entries belong to MACs that are no device");
}

}  // namespace shared_counter_table_test
}  // namespace mp
