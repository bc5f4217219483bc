#include "modules/traffic/cycle/kernel_counter_table.hpp"

#include "ebpf/shared_ebpf.hpp"
#include "modules/traffic/cycle/snapshot_reader.hpp"

namespace mp {

CounterTableIo counter_table_io(MapView<MacAddress, TrafficCounters> traffic,
                                MapView<MacAddress, RateLimitEntry> rate_limits,
                                MapView<MacAddress, QuotaThresholds> quotas,
                                std::shared_ptr<const void> keep_alive) {
  CounterTableIo io;
  io.capacity = traffic.max_entries();
  io.create = [traffic, keep_alive](const MacAddress& mac) {
    return traffic.insert_new(mac, TrafficCounters{});
  };
  // The policies are looked at again right before the delete: a quota applied since the pass
  // read them took its threshold from this entry's WAN total, which must go on counting.
  io.remove_unless_policy = [traffic, rate_limits, quotas, keep_alive](
                                const MacAddress& mac) -> Result<std::optional<TrafficCounters>> {
    auto quota = quotas.lookup(mac);
    if (!quota) return std::unexpected(quota.error());
    auto limit = rate_limits.lookup(mac);
    if (!limit) return std::unexpected(limit.error());
    if (quota->has_value() || limit->has_value()) return std::nullopt;
    return traffic.take(mac);
  };
  // Read in batches: every cycle reads both maps, and with a policy for each of a thousand
  // devices a walk key by key would cost the cycle many times its own work.
  io.policy_macs = [rate_limits, quotas, keep_alive]() -> Result<std::set<MacAddress>> {
    std::set<MacAddress> macs;
    auto limited = rate_limits.read_all();
    if (!limited) return std::unexpected(limited.error());
    for (const auto& [mac, limit] : *limited) macs.insert(mac);
    auto with_quota = quotas.read_all();
    if (!with_quota) return std::unexpected(with_quota.error());
    for (const auto& [mac, thresholds] : *with_quota) macs.insert(mac);
    return macs;
  };
  io.read = [table = MapView<MacKey, TrafficCounters>(traffic.fd(), traffic.name(),
                                                      traffic.max_entries()),
             keep_alive] { return read_counter_map(table); };
  return io;
}

Result<CounterTableIo> kernel_counter_table(std::shared_ptr<const SharedEbpf> ebpf) {
  auto traffic = ebpf->map<MacAddress, TrafficCounters>(kTrafficMap);
  if (!traffic) return std::unexpected(traffic.error());
  auto rate_limits = ebpf->map<MacAddress, RateLimitEntry>(kRateLimitMap);
  if (!rate_limits) return std::unexpected(rate_limits.error());
  auto quotas = ebpf->map<MacAddress, QuotaThresholds>(kQuotaLimitMap);
  if (!quotas) return std::unexpected(quotas.error());
  return counter_table_io(*traffic, *rate_limits, *quotas, std::move(ebpf));
}

}  // namespace mp
