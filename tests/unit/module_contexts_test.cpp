/*
 * Tests build_module_contexts and build_module_context_map. From a Config, a hostname-binding
 * table and a manual clock, the builder yields one context per module this daemon can run, and
 * here that is traffic alone. The helpers fix the traffic options and the clock reading, so each
 * test can check store paths, initial store contents, the quota store's start time and the logged
 * start-up line. The API map is then checked to hand out the very same store objects as the task
 * context, so HTTP handlers and the monitoring loop share one set of state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace mp {
namespace {

Config traffic_options(std::string data_dir) {
  Config options;
  options.common.data_dir = std::move(data_dir);
  options.traffic.enable_traffic = true;
  options.traffic.traffic_realtime_window = 120;
  options.traffic.traffic_flush_interval = 45;
  return options;
}

// Passes an empty InterfaceInfo and two null pointers. The default clock reading is what the quota
// store's last_persist_ms is expected to echo.
std::vector<ModuleContext> build(const Config& options,
                                 const std::shared_ptr<HostnameBindings>& bindings,
                                 std::int64_t clock_ms = 1'700'000'000'123) {
  return build_module_contexts(options, InterfaceInfo{}, bindings, nullptr, nullptr,
                               std::make_shared<test::ManualClock>(clock_ms));
}

TEST(ModuleContexts, TrafficStoresLiveUnderTheDataDirectoryWithOrWithoutTrailingSeparator) {
  // Both spellings must produce the same paths, so a doubled separator in the result would fail
  // this test.
  for (const char* dir : {"/srv/x", "/srv/x/"}) {
    SCOPED_TRACE(dir);
    auto contexts = build(traffic_options(dir), std::make_shared<HostnameBindings>());
    ASSERT_EQ(contexts.size(), 1u);
    auto& traffic = std::get<TrafficContext>(contexts[0]);
    EXPECT_EQ(traffic.quota_store->lock()->path.string(), "/srv/x/traffic_quotas.json");
    EXPECT_EQ(traffic.long_term_store->dir().string(), "/srv/x/metrics/longterm");
  }
}

TEST(ModuleContexts, AFreshTrafficContextHoldsEmptyStoresAndTheOptionsItNeeds) {
  auto bindings = std::make_shared<HostnameBindings>();
  test::LogCapture logs;
  auto contexts = build(traffic_options("/data"), bindings);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(kind_of(contexts[0]), ModuleKind::traffic);
  auto& c = std::get<TrafficContext>(contexts[0]);

  EXPECT_EQ(c.hostname_bindings, bindings);
  // Every shared setting starts empty or off: whitelist disabled, default WAN limits zero, and no
  // schedules, whitelist entries or snapshot.
  EXPECT_FALSE(c.whitelist_enabled->load());
  EXPECT_EQ(c.default_wan_rate_limits->copy(), (WanRateLimits{0, 0}));
  EXPECT_TRUE(c.scheduled_limits->copy().empty());
  EXPECT_TRUE(c.rate_limit_whitelist->copy().empty());
  EXPECT_TRUE(c.last_snapshot->copy().empty());
  EXPECT_EQ(c.ebpf, nullptr);

  auto quotas = c.quota_store->lock();
  EXPECT_TRUE(quotas->limits.empty());
  EXPECT_TRUE(quotas->usage.empty());
  EXPECT_FALSE(quotas->dirty);
  // The quota store takes the clock's reading at build time, 1'700'000'000'123 ms, as its last
  // persist time.
  EXPECT_EQ(quotas->last_persist_ms, 1'700'000'000'123u);

  EXPECT_EQ(c.realtime_store->window(), 120u);
  // The capacity is 8760 regardless of the options set here. The window of 120 and the flush
  // interval of 45 come straight from traffic_options.
  EXPECT_EQ(c.long_term_store->capacity(), 8760u);
  EXPECT_EQ(c.long_term_store->flush_interval(), 45u);
  EXPECT_TRUE(c.long_term_store->rings.copy().empty());
  EXPECT_TRUE(c.long_term_store->accumulators.copy().empty());

  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[INFO  marrowtide_pellmoray::command] Initializing traffic module..."),
            lines.end());
}

TEST(ModuleContexts, AClockBeforeTheEpochStartsTheQuotaStoreAtZero) {
  // A clock reading of -5 ms must become zero rather than wrap to a huge unsigned value.
  auto contexts = build(traffic_options("/data"), std::make_shared<HostnameBindings>(), -5);
  auto& c = std::get<TrafficContext>(contexts[0]);
  EXPECT_EQ(c.quota_store->lock()->last_persist_ms, 0u);
}

TEST(ModuleContexts, ModulesThisDaemonCannotRunYetGetNoContext) {
  Config options;
  options.dns.enable_dns = true;
  options.connection.enable_connection = true;
  // DNS and connection are enabled but produce no context, so the list is empty. Enabling traffic
  // as well yields exactly one context.
  EXPECT_TRUE(build(options, std::make_shared<HostnameBindings>()).empty());

  options.traffic.enable_traffic = true;
  auto contexts = build(options, std::make_shared<HostnameBindings>());
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(kind_of(contexts[0]), ModuleKind::traffic);
}

TEST(ModuleContexts, TheApiMapSharesTheStoresOfTheTrafficTask) {
  auto contexts = build(traffic_options("/data"), std::make_shared<HostnameBindings>());
  // The map is keyed by module name, so the traffic context is found under "traffic".
  const ModuleContextMap map = build_module_context_map(contexts, 0);
  ASSERT_EQ(map.size(), 1u);
  ASSERT_TRUE(map.contains("traffic"));
  const auto& api = std::get<TrafficApiContext>(map.at("traffic"));
  const auto& task = std::get<TrafficContext>(contexts[0]);
  // Pointer equality, not value equality: the API side and the task must hold one shared object
  // for each store.
  EXPECT_EQ(api.quota_store, task.quota_store);
  EXPECT_EQ(api.realtime_store, task.realtime_store);
  EXPECT_EQ(api.long_term_store, task.long_term_store);
  EXPECT_EQ(api.last_snapshot, task.last_snapshot);
  EXPECT_EQ(api.scheduled_limits, task.scheduled_limits);
}

}  // namespace
}  // namespace mp
