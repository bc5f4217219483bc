#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "modules/module_kind.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/guarded.hpp"
#include "utils/mac.hpp"

namespace mp {

// The stores are defined beside their files and owners; the contexts only share them.
struct ScheduledLimit;
struct WanRateLimits;
struct HostnameBindings;
class QuotaStore;
class RealtimeStore;
class LongTermStore;
struct DeviceManager;
class SharedEbpf;
struct DnsQueryRecord;
class ConnectionStatsStore;

// Everything the traffic module works on. Each shared field is the same object the HTTP
// handlers see through the module's API value, so both work on one set of data.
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
  // Absent when no kernel data plane is loaded.
  std::shared_ptr<SharedEbpf> ebpf;
};

struct DnsContext {
  Config options;
  SharedGuarded<std::vector<DnsQueryRecord>> dns_queries;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::shared_ptr<SharedEbpf> ebpf;
};

struct ConnectionContext {
  std::shared_ptr<ConnectionStatsStore> connection_stats;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::array<std::uint8_t, 4> interface_ipv4{};     // network order
  std::array<std::uint8_t, 4> interface_netmask{};  // network order
};

// One per enabled module, built at start-up, initialised once, then owned by the module task.
using ModuleContext = std::variant<TrafficContext, DnsContext, ConnectionContext>;

constexpr ModuleKind kind_of(const ModuleContext& context) {
  return static_cast<ModuleKind>(context.index());
}

}  // namespace mp
