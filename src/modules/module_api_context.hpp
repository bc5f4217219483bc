#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "modules/module_context.hpp"

namespace mp {

// The handles of the traffic module's shared state that the HTTP handlers use: new references
// to the very stores the traffic task works on (the options are a copy).
struct TrafficApiContext {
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
  SharedGuarded<TrafficSnapshot> last_snapshot;
  std::shared_ptr<SharedEbpf> ebpf;  // null without a kernel data plane
};

struct DnsApiContext {
  Config options;
  SharedGuarded<std::vector<DnsQueryRecord>> dns_queries;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::uint64_t boot_time_ns = 0;  // system boot time, ns since the Unix epoch
};

struct ConnectionApiContext {
  std::shared_ptr<ConnectionStatsStore> connection_stats;
  std::shared_ptr<HostnameBindings> hostname_bindings;
};

// What the HTTP server knows of one enabled module; the handler is chosen by the kind
// (the variant index is the ModuleKind).
using ModuleApiContext = std::variant<TrafficApiContext, DnsApiContext, ConnectionApiContext>;

// Module name ("traffic", "dns", "connection") to its handles: built once at start-up after the
// modules are initialised and never changed afterwards. Copies share every store.
using ModuleContextMap = std::map<std::string, ModuleApiContext>;

TrafficApiContext make_traffic_api_context(const TrafficContext& context);
ConnectionApiContext make_connection_api_context(const ConnectionContext& context);
DnsApiContext make_dns_api_context(const DnsContext& context, std::uint64_t boot_time_ns);

}  // namespace mp
