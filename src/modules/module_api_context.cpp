/*
 * Builds each module's bundle of HTTP handles by copying fields from its task context. The copied
 * shared and guarded handles refer to the same stores the task uses, and the DNS bundle also
 * carries the boot time passed in.
 */
#include "modules/module_api_context.hpp"

namespace mp {

TrafficApiContext make_traffic_api_context(const TrafficContext& c) {
  return TrafficApiContext{
      .options = c.options,
      .scheduled_limits = c.scheduled_limits,
      .hostname_bindings = c.hostname_bindings,
      .rate_limit_whitelist = c.rate_limit_whitelist,
      .whitelist_enabled = c.whitelist_enabled,
      .default_wan_rate_limits = c.default_wan_rate_limits,
      .quota_store = c.quota_store,
      .realtime_store = c.realtime_store,
      .long_term_store = c.long_term_store,
      .device_manager = c.device_manager,
      .last_snapshot = c.last_snapshot,
      .ebpf = c.ebpf,
  };
}

// The connection context's interface address and netmask are not carried over.
ConnectionApiContext make_connection_api_context(const ConnectionContext& c) {
  return ConnectionApiContext{.connection_stats = c.connection_stats,
                              .hostname_bindings = c.hostname_bindings};
}

DnsApiContext make_dns_api_context(const DnsContext& c, std::uint64_t boot_time_ns) {
  return DnsApiContext{.options = c.options,
                       .dns_queries = c.dns_queries,
                       .hostname_bindings = c.hostname_bindings,
                       .boot_time_ns = boot_time_ns};
}

}  // namespace mp
