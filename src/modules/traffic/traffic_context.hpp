#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "modules/traffic/stores/device_removals.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/clock.hpp"
#include "utils/guarded.hpp"
#include "utils/mac.hpp"

namespace mp {

// The stores are defined beside their files and owners; the context only shares them.
struct ScheduledLimit;
struct WanRateLimits;
struct HostnameBindings;
class QuotaStore;
class RealtimeStore;
class LongTermStore;
struct DeviceManager;
class SharedEbpf;
class SharedCounterTable;

// Everything the traffic module works on: its loop, its stop work and its route handlers all
// reach these same shared stores, each behind its own lock.
struct TrafficContext {
  Config options;
  SharedGuarded<std::vector<ScheduledLimit>> scheduled_limits;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  SharedGuarded<std::set<MacAddress>> rate_limit_whitelist;
  std::shared_ptr<std::atomic<bool>> whitelist_enabled;
  SharedGuarded<WanRateLimits> default_wan_rate_limits;
  std::shared_ptr<QuotaStore> quota_store;
  std::shared_ptr<RealtimeStore> realtime_store;
  std::shared_ptr<LongTermStore> long_term_store;
  std::shared_ptr<DeviceManager> device_manager;
  // The counters as the traffic cycle last saw them: the baseline of the next deltas.
  SharedGuarded<TrafficSnapshot> last_snapshot;
  // Why health is degraded while the kernel's counter table is full; none while it has room.
  SharedGuarded<std::optional<std::string>> counter_table_problem =
      make_shared_guarded<std::optional<std::string>>();
  // The removals under way, which the traffic cycle must not see.
  std::shared_ptr<DeviceRemovals> removals = std::make_shared<DeviceRemovals>();
  // Absent when no kernel data plane is loaded.
  std::shared_ptr<SharedEbpf> ebpf;
  // The data plane's counter table, kept by the cycle and claimed by the policy engine's
  // applies; absent without a data plane or when its maps cannot be had.
  std::shared_ptr<SharedCounterTable> counter_table;
  // The wall clock the handlers read "now" from (a manual one in tests).
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

// The traffic module's context with every store created empty: the quota file and the
// long-term directory under the data directory (given with or without a trailing separator),
// the real-time window and the checkpoint interval from the options, the quota store's last
// persist time from `clock` (0 before the epoch). The bindings, the device registry and the
// data plane are further references to the objects start-up made; with a data plane, its
// counter table is shared for the cycle and the claims (an error logged when it cannot be).
TrafficContext make_traffic_context(const Config& options,
                                    std::shared_ptr<HostnameBindings> bindings,
                                    std::shared_ptr<DeviceManager> devices,
                                    std::shared_ptr<SharedEbpf> ebpf,
                                    std::shared_ptr<const Clock> clock);

}  // namespace mp
