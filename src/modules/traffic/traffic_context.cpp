/*
 * Builds the traffic module's shared context. The schedule, whitelist, whitelist switch and
 * default limits start as new empty cells. The quota, real-time and long-term stores are created
 * here, and the start-up objects passed in are stored alongside them. With a data plane, its
 * counter table is shared together with the context's removals and the problem cell that health
 * reads.
 */
#include "modules/traffic/traffic_context.hpp"

#include <filesystem>

#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/cycle/kernel_counter_table.hpp"
#include "modules/traffic/cycle/shared_counter_table.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"

namespace mp {

TrafficContext make_traffic_context(const Config& options,
                                    std::shared_ptr<HostnameBindings> bindings,
                                    std::shared_ptr<DeviceManager> devices,
                                    std::shared_ptr<SharedEbpf> ebpf,
                                    std::shared_ptr<const Clock> clock) {
  // Copied once so that the quota store and the long-term store both use the same directory.
  const std::filesystem::path data_dir = options.common.data_dir;
  TrafficContext context;
  context.options = options;
  context.scheduled_limits = make_shared_guarded<std::vector<ScheduledLimit>>();
  context.hostname_bindings = std::move(bindings);
  context.rate_limit_whitelist = make_shared_guarded<std::set<MacAddress>>();
  context.whitelist_enabled = std::make_shared<std::atomic<bool>>(false);
  context.default_wan_rate_limits = make_shared_guarded<WanRateLimits>();
  // Reads the clock before it is moved into the long-term store below.
  context.quota_store = std::make_shared<QuotaStore>(data_dir, epoch_ms(*clock));
  context.realtime_store = std::make_shared<RealtimeStore>(options.traffic.traffic_realtime_window);
  // Must come before the std::move(clock) two lines down; after it, the context would hold an
  // empty clock.
  context.clock = clock;
  context.long_term_store = std::make_shared<LongTermStore>(
      DataSubdirectory{data_dir, "metrics/longterm"}, kLongTermCapacity,
      options.traffic.traffic_flush_interval, std::move(clock));
  context.device_manager = std::move(devices);
  context.last_snapshot = make_shared_guarded<TrafficSnapshot>();
  context.ebpf = std::move(ebpf);
  // Without a data plane, counter_table stays empty and no table is looked up.
  if (context.ebpf) {
    if (auto table = kernel_counter_table(context.ebpf)) {
      // The removals and problem cells come from the member initializers, so they exist before
      // they are shared here.
      context.counter_table = share_counter_table(std::move(*table), context.device_manager,
                                                  context.removals, context.counter_table_problem);
    } else {
      // Start-up goes on: the context is returned without a counter table.
      logging::get(logging::kMonitorTraffic)
          ->error("Cannot keep room in the counter table for the devices: {}",
                  format_error_inline(table.error()));
    }
  }
  return context;
}

}  // namespace mp
