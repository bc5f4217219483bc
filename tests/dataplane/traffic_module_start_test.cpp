// The traffic module starting on the real counter table: the classifiers count from their
// attachment, a while before the module's first cycle, and the devices must keep those bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "dataplane/dataplane_harness.hpp"
#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/shared_ebpf.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/traffic_module.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace mp::traffic_module_start_test {
namespace {

using namespace std::chrono_literals;

constexpr MacAddress kPhone{0x02, 0x5a, 0, 0, 0, 0x01};

// The counter table the load made holds the phone's traffic of the start-up (the LAN was busy
// while the history was read and the API came up); the module then runs until its first cycle
// has sampled the phone. Every byte the table held is in the phone's totals, none twice, and in
// its hour, which a restart rebuilds the totals from.
TEST(TrafficModuleStart, TheFirstCycleKeepsWhatTheClassifiersCountedBeforeIt) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());
  MP_ASSERT_OK_AND_ASSIGN(table, (object.map<MacAddress, TrafficCounters>(kTrafficMap)));
  const TrafficCounters start_up{
      .lan_tx_bytes = 1428, .lan_rx_bytes = 1428, .wan_tx_bytes = 600, .wan_rx_bytes = 9000};
  MP_ASSERT_OK(table.update(kPhone, start_up));

  test::TempDir data;
  Config options;
  options.common.data_dir = data.path().string();
  options.traffic.enable_traffic = true;
  auto bindings = std::make_shared<HostnameBindings>();
  auto manager = new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false);
  {
    std::lock_guard lock(manager->devices.mutex);
    manager->devices.value[kPhone].mac = kPhone;
  }
  auto ebpf = std::make_shared<SharedEbpf>(std::move(object), DataPlaneHooks("lan0", 0),
                                           std::set<std::string, std::less<>>{});
  auto clock = std::make_shared<SystemClock>();
  auto lanes = std::make_shared<BlockingLanes>(1);
  auto context = std::make_shared<TrafficContext>(
      make_traffic_context(options, bindings, manager, ebpf, clock));
  TrafficModule traffic(context, lanes, clock);

  asio::thread_pool runtime(2);
  ShutdownNotifier stop(runtime.get_executor());
  auto ran = asio::co_spawn(runtime, traffic.run(stop), asio::use_future);
  EXPECT_TRUE(test::eventually([&] { return get_device(*manager, kPhone)->last_sample_ms != 0; }))
      << "the first cycle sampled the phone";
  stop.notify();
  EXPECT_EQ(ran.wait_for(30s), std::future_status::ready);
  runtime.join();
  lanes->drain();

  const LanWanCounters totals = get_device(*manager, kPhone)->bytes;
  EXPECT_EQ(totals.lan_tx, start_up.lan_tx_bytes);
  EXPECT_EQ(totals.lan_rx, start_up.lan_rx_bytes);
  EXPECT_EQ(totals.wan_tx, start_up.wan_tx_bytes);
  EXPECT_EQ(totals.wan_rx, start_up.wan_rx_bytes);
  const auto hours = snapshot_current_hour(*context->long_term_store);
  ASSERT_TRUE(hours.contains(kPhone));
  EXPECT_EQ(hours.at(kPhone), totals) << "the hour holds what the totals hold";
}

}  // namespace
}  // namespace mp::traffic_module_start_test
