/*
 * Checks that a DeviceListCache over a shared TrafficContext returns, after each kind of change,
 * exactly the bytes that render_live_device_list produces from the stores at that moment.
 * ListWorld builds the context on a temporary data directory with a manual clock, and it feeds the
 * traffic cycle from a snapshot that the test edits. Changes go through the device refresh, the
 * traffic cycle, the device manager's topology setters or the API handlers called directly. Every
 * change runs against one world, so each is judged against the list the earlier ones left behind.
 */
#include "modules/traffic/api/device_list_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/api/device_removal.hpp"
#include "modules/traffic/api/hostname_bindings_api.hpp"
#include "modules/traffic/api/rate_limit_settings_api.hpp"
#include "modules/traffic/api/scheduled_limits_api.hpp"
#include "modules/traffic/api/traffic_devices.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

// The JSON bodies further down spell these two addresses as "02:00:00:00:00:21" and
// "02:00:00:00:00:22", so both must change together.
constexpr MacAddress kListLaptop{0x02, 0x00, 0x00, 0x00, 0x00, 0x21};
constexpr MacAddress kListPhone{0x02, 0x00, 0x00, 0x00, 0x00, 0x22};
// 2026-12-14 10:00:00 UTC.
constexpr std::int64_t kListStart = 1'765'706'400'000;

// A traffic module on a temporary data directory whose every change goes through the code
// path the daemon runs: the device refresh, the traffic cycle, the topology setters and the
// API handlers.
struct ListWorld {
  test::TempDir dir;
  // Owned here and shared with the context; io.clock below holds only a raw pointer, which stays
  // valid as long as the world lives.
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(kListStart);
  // Per-device counters that io.read_snapshot returns by value on every cycle; changes edit
  // entries here before calling tick().
  TrafficSnapshot kernel;
  std::shared_ptr<TrafficContext> context;
  // Carried from one run_traffic_cycle call to the next, so later ticks build on what earlier ones
  // saw.
  TrafficCycleState state;
  TrafficCycleIo io;

  ListWorld() {
    Config options;
    options.common.data_dir = dir.path().string();
    options.traffic.enable_traffic = true;
    auto bindings = std::make_shared<HostnameBindings>();
    // The same HostnameBindings object goes to both the manager and the context.
    auto manager = new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false);
    context = std::make_shared<TrafficContext>(
        make_traffic_context(options, bindings, manager, nullptr, clock));
    // These lambdas capture this, so a ListWorld must stay where it was built; a copy or move
    // would leave them reading the old object's kernel and neighbours.
    io.read_snapshot = [this]() -> Result<TrafficSnapshot> { return kernel; };
    io.read_neighbors = [this]() -> Result<std::vector<NeighborDevice>> { return neighbors(); };
    io.clock = clock.get();
  }

  std::vector<NeighborDevice> neighbors() const {
    return {NeighborDevice{.mac = kListLaptop, .ipv4 = Ipv4Address{192, 168, 7, 20}, .ipv6 = {}},
            NeighborDevice{.mac = kListPhone, .ipv4 = Ipv4Address{192, 168, 7, 30}, .ipv6 = {}}};
  }
  // Moves the clock forward one second before each cycle, so no two cycles see the same time.
  void tick() {
    clock->advance(1000);
    run_traffic_cycle(*context, io, state);
  }
  // A handler is called directly with no routing, so only the method and body are filled in. A
  // failing ASSERT here leaves only this helper, and the test carries on with the next line.
  void call(Result<HttpResponse> (*handler)(const HttpRequest&, const TrafficContext&),
            std::string method, std::string body) {
    HttpRequest request{
        .method = std::move(method), .path = {}, .query_params = {}, .body = std::move(body)};
    const auto reply = handler(request, *context);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    ASSERT_EQ(reply->status_code, 200) << reply->body;
  }
};

// A stale entry is the fault: after every kind of change, the cached list must equal a list
// rendered from the stores at that moment, byte for byte.
TEST(DeviceListCache, ServesTheFreshListAfterEveryKindOfChange) {
  ListWorld world;
  // Built before any device exists, so the first get() renders an empty list.
  DeviceListCache cache(world.context);
  struct Change {
    std::string name;
    std::function<void(ListWorld&)> apply;
    bool changes_list;
  };
  const std::vector<Change> changes = {
      {"devices appear in the neighbour refresh",
       [](ListWorld& w) { refresh_devices(*w.context->device_manager, w.neighbors(), *w.clock); },
       true},
      {"traffic cycle counts bytes",
       [](ListWorld& w) {
         w.kernel[kListLaptop].wan_rx_bytes = 5'000;
         w.kernel[kListLaptop].lan_tx_bytes = 700;
         w.tick();
       },
       true},
      {"traffic cycle measures a rate",
       [](ListWorld& w) {
         w.kernel[kListLaptop].wan_rx_bytes = 8'000;
         w.tick();
       },
       true},
      {"hostname binding set",
       [](ListWorld& w) {
         w.call(handle_set_hostname_binding, "POST",
                R"({"mac":"02:00:00:00:00:21","hostname":"study-laptop"})");
       },
       true},
      {"hostname binding removed",
       [](ListWorld& w) {
         w.call(handle_set_hostname_binding, "POST",
                R"({"mac":"02:00:00:00:00:21","hostname":""})");
       },
       true},
      {"scheduled limit takes effect on the next cycle",
       [](ListWorld& w) {
         w.call(handle_create_scheduled_limit, "POST",
                R"({"mac":"02:00:00:00:00:22","time_slot":{"start":"00:00","end":"23:59",)"
                R"("days":[1,2,3,4,5,6,7]},"wan_rx_rate_limit":1000,"wan_tx_rate_limit":2000})");
         w.tick();
       },
       true},
      {"bridge port learnt",
       [](ListWorld& w) {
         // replace() swaps in the whole table; the phone is the only device with a bridge port.
         w.context->device_manager->bridge_ports.replace({{kListPhone, "phy0-ap0"}});
       },
       true},
      {"wifi channel learnt",
       [](ListWorld& w) {
         w.context->device_manager->wifi_channels.replace({{"phy0-ap0", 149}});
       },
       true},
      {"wired client learnt",
       [](ListWorld& w) { w.context->device_manager->wired_clients.replace({kListLaptop}); }, true},
      // The whitelist only steers the kernel's limits: the list stays as it was.
      {"rate-limit whitelist entry added",
       [](ListWorld& w) {
         w.call(handle_add_whitelist_mac, "POST", R"({"mac":"02:00:00:00:00:22"})");
       },
       false},
      {"device removed",
       [](ListWorld& w) {
         w.call(handle_delete_traffic_device, "DELETE", R"({"mac":"02:00:00:00:00:21"})");
       },
       true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const auto before = cache.get();
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(cache.current(), *before);  // nothing changed: the same bytes, not rendered again
    change.apply(world);
    // Rendered after the change and before cache.get(), so the cached bytes are compared with the
    // stores as they stand now.
    const auto fresh = render_live_device_list(*world.context);
    ASSERT_TRUE(fresh.has_value());
    const auto cached = cache.get();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(**cached, *fresh);
    // This check ties each row to a real change. The whitelist row asserts that the list stayed
    // the same, so there a cache that returns the old bytes is also correct.
    EXPECT_EQ(**before != *fresh, change.changes_list) << *fresh;
  }
}

}  // namespace
}  // namespace mp
