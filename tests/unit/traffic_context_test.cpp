/*
 * Tests make_traffic_context. It is built from a Config with traffic enabled, a data directory, a
 * realtime window of 120 and a flush interval of 45, plus a ManualClock. The tests check where the
 * quota and long-term stores live under the data directory and that a fresh context starts empty.
 * The quota store's last persist time is taken from the clock.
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

TrafficContext build(const Config& options, const std::shared_ptr<HostnameBindings>& bindings,
                     std::int64_t clock_ms = 1'700'000'000'123) {
  return make_traffic_context(options, bindings, nullptr, nullptr,
                              std::make_shared<test::ManualClock>(clock_ms));
}

TEST(TrafficContextStores, StoresLiveUnderTheDataDirectoryWithOrWithoutTrailingSeparator) {
  // A trailing separator on data_dir must not produce a doubled slash in either store path.
  for (const char* dir : {"/srv/x", "/srv/x/"}) {
    SCOPED_TRACE(dir);
    auto traffic = build(traffic_options(dir), std::make_shared<HostnameBindings>());
    EXPECT_EQ(traffic.quota_store->lock()->path.string(), "/srv/x/traffic_quotas.json");
    EXPECT_EQ(traffic.long_term_store->dir().string(), "/srv/x/metrics/longterm");
  }
}

TEST(TrafficContextStores, AFreshContextHoldsEmptyStoresAndTheOptionsItNeeds) {
  auto bindings = std::make_shared<HostnameBindings>();
  auto c = build(traffic_options("/data"), bindings);

  EXPECT_EQ(c.hostname_bindings, bindings);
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
  // last_persist_ms is the clock's reading at construction, so the first quota save waits a full
  // interval from start-up.
  EXPECT_EQ(quotas->last_persist_ms, 1'700'000'000'123u);

  EXPECT_EQ(c.realtime_store->window(), 120u);
  EXPECT_EQ(c.long_term_store->capacity(), 8760u);
  // The realtime window and flush interval come straight from the options, while the long-term
  // capacity is fixed.
  EXPECT_EQ(c.long_term_store->flush_interval(), 45u);
  EXPECT_TRUE(c.long_term_store->rings.copy().empty());
  EXPECT_TRUE(c.long_term_store->accumulators.copy().empty());
}

TEST(TrafficContextStores, AClockBeforeTheEpochStartsTheQuotaStoreAtZero) {
  // A negative clock reading is clamped to 0 rather than converted into a huge unsigned value.
  auto c = build(traffic_options("/data"), std::make_shared<HostnameBindings>(), -5);
  EXPECT_EQ(c.quota_store->lock()->last_persist_ms, 0u);
}

}  // namespace
}  // namespace mp
