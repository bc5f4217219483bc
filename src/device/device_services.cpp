/*
 * Builds the device stores at start-up and wires the two long-running device tasks to the real
 * system commands and clock. build_device_services works in a fixed order. It reads the bindings
 * file on the blocking pool and copies its pairs into the shared names. It then makes the device
 * manager with those bindings and fills its table from a first neighbour reading. The other
 * functions only turn configuration values into task arguments.
 */
#include "device/device_services.hpp"

#include "device/device_task.hpp"
#include "device/hostname_refresh.hpp"
#include "device/neighbor_table.hpp"
#include "utils/clock.hpp"
#include "utils/local_subnet.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace mp {

asio::awaitable<DeviceServices> build_device_services(const Config& options,
                                                      const InterfaceInfo& info,
                                                      BlockingPool& pool) {
  DeviceServices services;
  services.hostname_bindings = std::make_shared<HostnameBindings>();
  auto pairs =
      co_await run_blocking(pool, [&] { return load_hostname_bindings(options.common.data_dir); });
  // A failed read is dropped here without a log line: the names stay empty and start-up goes on.
  if (pairs) {
    // Pairs arrive in file order, so a later line for the same MAC overwrites the earlier name. No
    // lock is taken on `names` because these bindings are not yet shared with anything.
    for (auto& [mac, name] : *pairs) services.hostname_bindings->names[mac] = std::move(name);
  }

  // The interface's own subnet comes from its IPv4 address and netmask, joined by the configured
  // additional subnets.
  auto subnets =
      build_local_subnets(info.ipv4, info.netmask, options.traffic.traffic_additional_subnets);
  services.device_manager =
      new_device_manager(options.common.iface, info, std::move(subnets), services.hostname_bindings,
                         options.traffic.traffic_exclude_iface_device);

  auto& manager = *services.device_manager;
  // The neighbour reading runs commands, so it goes on the blocking pool; the coroutine waits for
  // it, which keeps the by-reference capture of `manager` and `pool` within their lifetimes.
  co_await run_blocking(pool, [&] {
    const auto system = real_system_access(pool.commands());
    auto neighbors = read_neighbor_table(manager, system);
    if (!neighbors) {
      // A listing the stop cut short is no failure to report: the start ends right after.
      if (!pool.commands()->stopped()) {
        logging::get(logging::kCommand)
            ->warn("Failed to load initial devices: {}", format_error_inline(neighbors.error()));
      }
      // Returning here leaves the device table empty, and start-up still succeeds.
      return;
    }
    refresh_devices(manager, std::move(*neighbors), SystemClock{});
  });
  co_return services;
}

std::optional<std::string> event_url_of(const Config& options) {
  // Only surrounding white space is removed, so a value made of blanks alone turns the event
  // export off.
  auto url = std::string(trim(options.traffic.traffic_event_url));
  if (url.empty()) return std::nullopt;
  return url;
}

TaskHandle spawn_device_task(asio::any_io_executor executor, const Config& options,
                             std::shared_ptr<DeviceManager> manager,
                             std::shared_ptr<ShutdownNotifier> notifier,
                             std::shared_ptr<BlockingPool> pool,
                             std::shared_ptr<BlockingPool> event_lane) {
  auto system = real_system_access(pool->commands());
  return spawn_task(
      executor, "device task",
      device_manager_task(event_url_of(options), kDeviceTaskPeriod, std::move(manager),
                          std::move(notifier), std::move(pool), std::move(event_lane),
                          std::move(system), std::make_shared<SystemClock>()));
}

TaskHandle spawn_hostname_refresh_task(asio::any_io_executor executor, const Config& options,
                                       std::shared_ptr<HostnameBindings> bindings,
                                       std::shared_ptr<ShutdownNotifier> notifier,
                                       std::shared_ptr<BlockingPool> pool) {
  auto system = real_system_access(pool->commands());
  return spawn_task(
      executor, "hostname refresh",
      run_hostname_refresh_task(options.common.data_dir, std::move(bindings), std::move(notifier),
                                std::move(pool), std::move(system)));
}

// Both flags must be set: the flush flag alone does nothing while traffic is disabled.
bool neighbor_flush_enabled(const Config& options) {
  return options.traffic.enable_traffic && options.traffic.traffic_neighbor_flush_enable;
}

}  // namespace mp
